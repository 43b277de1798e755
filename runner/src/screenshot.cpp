// Headless screenshots.
#include "screenshot.h"

#include <QCoreApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

namespace karvo::runner {

// Sets up and takes a one-frame screenshot of a window without a display. The environment defaults
// must be set before the application object exists, because Qt picks its platform plugin then. The
// capture runs on signals and a timer, so the caller must enter the event loop afterwards; the
// exit status then reports the result.
void prepareHeadless() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
}

void captureFirstFrame(QQuickWindow& window, const QString& path) {
  auto* timeout = new QTimer(&window);
  timeout->setSingleShot(true);
  QObject::connect(timeout, &QTimer::timeout, &window, [] {
    std::fputs("KARVO: no frame was drawn within 30 seconds\n", stderr);
    QCoreApplication::exit(1);
  });
  timeout->start(30'000);

  // The handler needs its own connection to disconnect itself, but connect() returns that handle
  // only after the lambda is made, so both share it. Without the disconnect, each later frame
  // would queue another grab.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &window,
                                 [&window, path, connection, timeout] {
    QObject::disconnect(*connection);
    timeout->stop();
    // Grab after the swap has finished, from the event loop.
    QTimer::singleShot(0, &window, [&window, path] {
      QImage image = window.grabWindow();
      if (image.isNull() || !image.save(path, "PNG")) {
        std::fprintf(stderr, "KARVO: cannot write the screenshot to %s\n", qPrintable(path));
        QCoreApplication::exit(1);
        return;
      }
      std::printf("KARVO: wrote %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
      QCoreApplication::exit(0);
    });
  });
}

}  // namespace karvo::runner
