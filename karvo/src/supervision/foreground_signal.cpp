// The application-state foreground signal.
#include "supervision/foreground_signal.h"

#include <QGuiApplication>

#include "supervision/sleep_watcher.h"

namespace karvo {

// Merges two sources into resumed(): wake-ups from a SleepWatcher child, and the application
// becoming active after being away. The wake-up part is connected first, so it works even without
// a QGuiApplication. _away limits the second source to one signal per absence.
ApplicationForegroundSignal::ApplicationForegroundSignal(QObject* parent)
    : ForegroundSignal(parent) {
  auto* sleep = new SleepWatcher(QString(), this);
  QObject::connect(sleep, &SleepWatcher::wokeUp, this, &ForegroundSignal::resumed);
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return;
  // Taken from the current state, so an application that starts inactive reports its first
  // activation.
  _away = app->applicationState() != Qt::ApplicationActive;
  QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                   [this](Qt::ApplicationState state) {
                     if (state != Qt::ApplicationActive) {
                       _away = true;
                       return;
                     }
                     if (!_away) return;
                     _away = false;
                     emit resumed();
                   });
}

}  // namespace karvo
