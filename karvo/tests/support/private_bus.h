// A session-type D-Bus daemon of a test's own, ended with the test, so services the test stands
// in for never meet the desktop's.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>

namespace karvo::tunnel_test {

class PrivateBus {
 public:
  PrivateBus() {
    _daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    QDeadlineTimer deadline(10'000);
    while (_address.isEmpty() && !deadline.hasExpired()) {
      _daemon.waitForReadyRead(100);
      _address = QString::fromUtf8(_daemon.readAllStandardOutput()).trimmed();
    }
  }
  ~PrivateBus() {
    _daemon.terminate();
    if (!_daemon.waitForFinished(2000)) _daemon.kill();
    _daemon.waitForFinished(2000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const QString& address() const { return _address; }

 private:
  QProcess _daemon;
  QString _address;
};

}  // namespace karvo::tunnel_test
