// Entry points of the UI application library for the runner that hosts it.
#pragma once

#include <QUrl>

class QQmlEngine;

namespace karvo::toolkit {
class Messenger;
}

namespace karvo {

class App {
 public:
  // Prepares `engine` for the application's QML (import paths, context) with the app end of
  // `messenger` as the application's door to the native plugins.
  static void prepareEngine(QQmlEngine& engine, toolkit::Messenger& messenger);
  // The root component the window shows.
  static QUrl rootComponent();
};

}  // namespace karvo
