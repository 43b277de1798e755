// When the user is back: the application returning to the foreground, and the machine waking
// from sleep. Timers do not count suspended time, so automatic return treats both as a reason to
// try at once instead of waiting out its back-off.
#pragma once

#include <QObject>

namespace karvo {

class ForegroundSignal : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void resumed();
};

// The application's state: resumed() when it becomes active after having been inactive, hidden
// or suspended, and when the system wakes from sleep (logind, where there is one). Without a
// QGuiApplication only the wake-ups count.
class ApplicationForegroundSignal final : public ForegroundSignal {
  Q_OBJECT

 public:
  explicit ApplicationForegroundSignal(QObject* parent = nullptr);

 private:
  bool _away = false;
};

}  // namespace karvo
