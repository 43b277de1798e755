// Starts testing/hostile-https on free loopback ports for one test program and stops it again.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <stdexcept>

namespace karvo::testing {

// Runs the hostile-https helper as a child process and tells a test where to reach it. The
// constructor blocks until the helper prints its ready line, takes both ports from that line and
// returns, so url() works as soon as the object exists. The destructor ends the child.
class HostileServerProcess {
 public:
  // Starts the server and waits (at most 20 seconds) for the line that names its ports.
  HostileServerProcess() {
    _process.setProgram(QStringLiteral(KARVO_BINARY_DIR "/testing/hostile-https/hostile-https"));
    _process.setArguments({"--exit-with-parent"});
    _process.setStandardInputFile(QProcess::nullDevice());
    _process.start();
    if (!_process.waitForStarted(10'000)) {
      throw std::runtime_error("hostile-https did not start: " +
                               _process.errorString().toStdString());
    }
    static const QRegularExpression ready(
        QStringLiteral("^hostile-https ready port=(\\d+) cn-only-port=(\\d+)$"));
    QDeadlineTimer deadline(20'000);
    while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
      // canReadLine() is true only once a whole line is buffered, so the pattern never sees half a
      // ready line.
      if (!_process.canReadLine()) {
        _process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        continue;
      }
      const auto match = ready.match(QString::fromUtf8(_process.readLine()).trimmed());
      if (match.hasMatch()) {
        port = match.captured(1).toInt();
        cnOnlyPort = match.captured(2).toInt();
        return;
      }
    }
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // here, after its error output is collected for the message.
    const QByteArray errors = _process.readAllStandardError();
    stop();
    throw std::runtime_error("hostile-https was not ready: " + errors.toStdString());
  }
  ~HostileServerProcess() { stop(); }
  HostileServerProcess(const HostileServerProcess&) = delete;
  HostileServerProcess& operator=(const HostileServerProcess&) = delete;

  [[nodiscard]] QUrl url(const QString& key) const {
    return QUrl(QStringLiteral("https://localhost:%1/app/%2").arg(port).arg(key));
  }

  int port = 0;
  int cnOnlyPort = 0;

 private:
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    // The child gets no chance to shut down by itself; the wait lets QProcess see the exit.
    _process.kill();
    _process.waitForFinished(5'000);
  }

  QProcess _process;
};

}  // namespace karvo::testing
