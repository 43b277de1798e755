// Settled screenshots.
#include "harness/settled_capture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "router/router.h"

namespace karvo {

namespace {

// Saves a picture of the first Qt Quick window once it stops drawing, then ends the event loop
// with 0 on success or 1 on failure. Two single-shot timers decide the outcome: swapped frames and
// route changes restart `calm`, while `giveUp` runs through from the start. Both are children of
// the window.
QQuickWindow* applicationWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(w)) return quick;
  }
  return nullptr;
}

void finish(int code) { QCoreApplication::exit(code); }

}  // namespace

void captureWhenSettled(Router& router, const QString& path, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds deadline) {
  QPointer<Router> owner(&router);
  // The zero delay defers this until the event loop runs; before that, exit() would have no
  // effect.
  QTimer::singleShot(0, &router, [owner, path, quiet, deadline] {
    QQuickWindow* window = applicationWindow();
    if (!window || !owner) {
      std::fputs("KARVO: no window to capture\n", stderr);
      finish(1);
      return;
    }
    auto* giveUp = new QTimer(window);
    giveUp->setSingleShot(true);
    QObject::connect(giveUp, &QTimer::timeout, window, [] {
      std::fputs("KARVO: the screen did not settle\n", stderr);
      finish(1);
    });
    giveUp->start(deadline);

    auto* calm = new QTimer(window);
    calm->setSingleShot(true);
    calm->setInterval(quiet);
    QObject::connect(window, &QQuickWindow::frameSwapped, calm, [calm] { calm->start(); });
    QObject::connect(owner.data(), &Router::routeChanged, calm, [calm] { calm->start(); });
    QObject::connect(calm, &QTimer::timeout, window, [window, owner, path, calm] {
      // Before routing starts an idle window proves nothing, so wait another quiet period.
      if (!owner || owner->route().isEmpty()) {
        calm->start();
        return;
      }
      const QImage image = window->grabWindow();
      if (image.isNull() || !image.save(path, "PNG")) {
        std::fprintf(stderr, "KARVO: cannot write the screenshot to %s\n", qPrintable(path));
        finish(1);
        return;
      }
      std::printf("KARVO: wrote %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
      finish(0);
    });
    // Started by hand so that a window that swaps no further frame is still captured.
    calm->start();
    window->update();
  });
}

}  // namespace karvo
