// The end of a system sleep, from logind's PrepareForSleep signal on the system bus. Where there
// is no system bus or no logind, it never reports anything.
#pragma once

#include <QObject>
#include <QString>

namespace karvo {

class SleepWatcher : public QObject {
  Q_OBJECT

 public:
  // `busAddress` empty: the system bus; else a bus at that address (tests run their own).
  explicit SleepWatcher(QString busAddress = {}, QObject* parent = nullptr);
  ~SleepWatcher() override;

  // Whether the subscription to the signal was made.
  [[nodiscard]] bool listening() const { return _listening; }

 signals:
  void wokeUp();

 private slots:
  void _prepareForSleep(bool starting);

 private:
  QString _connectionName;
  bool _listening = false;
};

}  // namespace karvo
