// Entry points of the UI application library for the runner that hosts it.
#pragma once

#include <QString>
#include <QUrl>

class QWindow;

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
  // Ends what prepareEngine started, while the messenger still stands: call it once the root
  // component is gone and before the messenger ends.
  static void endEngine(QQmlEngine& engine);
  // The application's icon (SVG, any size).
  static QString iconPath();
  // The root component the window shows.
  static QUrl rootComponent();
  // Whether this build writes the runner's --screenshot itself, once the screen has settled
  // (development builds); otherwise the runner captures the first frame.
  static bool capturesSettledScreenshot();
  // The window asks to close: true when the application holds the close to ask first (the
  // tunnel runs).
  static bool holdWindowClose(QWindow& window);
};

}  // namespace karvo
