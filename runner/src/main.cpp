// KARVO: the desktop executable. Opens the main window with the UI and runs the event loop.
//   KARVO [LINK]                 normal start; a karvo:// or ostrel:// link is handed to the UI,
//                                or to the user's running KARVO (exit status 1 when that does
//                                not answer: there is never a second one)
//   KARVO --screenshot FILE      headless: writes the screen as PNG and exits; a development build
//                                waits until the screen has settled, a release build takes the
//                                first drawn frame
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app.h"
#include "app_delegate.h"
#include "main_window.h"
#include "plugins.h"
#include "screenshot.h"
#include "single_instance.h"

int main(int argc, char** argv) {
  QString screenshotPath;
  for (int i = 1; i < argc; ++i) {
    if (qstrcmp(argv[i], "--screenshot") == 0) {
      if (i + 1 >= argc) {
        std::fputs("KARVO: --screenshot needs a file name\n", stderr);
        return 2;
      }
      screenshotPath = QString::fromLocal8Bit(argv[i + 1]);
    }
  }
  if (!screenshotPath.isEmpty()) karvo::runner::prepareHeadless();

  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("KARVO"));
  QGuiApplication::setOrganizationDomain(QStringLiteral("karvo.app"));
  karvo::runner::AppDelegate::didFinishLaunching(app);

  const QStringList arguments = QGuiApplication::arguments();
  // One running app per user: a later launch hands its link over and leaves, or, when the running
  // one cannot take it, says why and leaves with status 1. A screenshot run is a separate,
  // short-lived instance and takes no part in this.
  std::unique_ptr<karvo::toolkit::services::SingleInstance> instance;
  if (screenshotPath.isEmpty()) {
    if (const auto status = karvo::toolkit::services::startSingleInstance(arguments, instance)) {
      return *status;
    }
  }

  karvo::runner::MainWindow window([&](karvo::toolkit::PluginRegistry& r) {
    karvo::runner::registerPlugins(r, arguments, instance.get());
  });
  if (instance) {
    QObject::connect(instance.get(), &karvo::toolkit::services::SingleInstance::activationRequested,
                     &window, [&window] {
                       window.show();
                       window.raise();
                       window.requestActivate();
                     });
  }
  if (window.status() == QQuickView::Error) {
    for (const QQmlError& e : window.errors()) {
      std::fprintf(stderr, "KARVO: %s\n", qPrintable(e.toString()));
    }
    return 1;
  }
  window.show();

  if (!screenshotPath.isEmpty() && !karvo::App::capturesSettledScreenshot()) {
    karvo::runner::captureFirstFrame(window, screenshotPath);
  }
  return app.exec();
}
