// Application delegate.
#include "app_delegate.h"

#include <QGuiApplication>

namespace karvo::runner {

void AppDelegate::didFinishLaunching(QGuiApplication& app) {
  updateDockIcon();
  app.setQuitOnLastWindowClosed(true);
}

void AppDelegate::updateDockIcon() {
  // There is no Dock off macOS; the macOS build replaces this with the enlarged tile image.
}

}  // namespace karvo::runner
