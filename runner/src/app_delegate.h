// Application-level set-up of the desktop runner: quitting with the last window and the Dock
// icon, which exists only on macOS.
#pragma once

class QGuiApplication;

namespace karvo::runner {

class AppDelegate {
 public:
  // Called once when the application has finished launching.
  static void didFinishLaunching(QGuiApplication& app);
  // Draws the Dock icon on macOS 26 and later; nothing elsewhere.
  static void updateDockIcon();
};

}  // namespace karvo::runner
