// KARVO: the desktop executable. Opens the main window with the UI and runs the event loop.
//   KARVO [LINK]                 normal start; a karvo:// or ostrel:// link is handed to the UI
//   KARVO --screenshot FILE      headless: waits for the first drawn frame, writes it as PNG, exits
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

#include "app_delegate.h"
#include "main_window.h"
#include "plugins.h"
#include "screenshot.h"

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
  karvo::runner::MainWindow window(
      [&](karvo::toolkit::PluginRegistry& r) { karvo::runner::registerPlugins(r, arguments); });
  if (window.status() == QQuickView::Error) {
    for (const QQmlError& e : window.errors()) {
      std::fprintf(stderr, "KARVO: %s\n", qPrintable(e.toString()));
    }
    return 1;
  }
  window.show();

  if (!screenshotPath.isEmpty()) karvo::runner::captureFirstFrame(window, screenshotPath);
  return app.exec();
}
