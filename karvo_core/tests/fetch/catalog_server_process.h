// Starts testing/catalog-server on free loopback ports for one test program and stops it again.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <stdexcept>

namespace karvo::testing {

// The Qt application object the network code needs; created once per test program.
inline void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_core_fetch_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

class CatalogServerProcess {
 public:
  // Starts the server and waits (at most 20 seconds) for the line that names its ports.
  CatalogServerProcess() {
    _process.setProgram(QStringLiteral(KARVO_BINARY_DIR "/testing/catalog-server/catalog-server"));
    _process.setArguments(
        {"--primary-port", "0", "--mirror-port", "0", "--check-port", "0", "--exit-with-parent"});
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.setStandardInputFile(QProcess::nullDevice());
    _process.start();
    if (!_process.waitForStarted(10'000)) {
      throw std::runtime_error("catalog-server did not start: " +
                               _process.errorString().toStdString());
    }
    static const QRegularExpression ready(
        QStringLiteral("^catalog-server ready primary=(\\d+) mirror=(\\d+) check=(\\d+)$"));
    QDeadlineTimer deadline(20'000);
    QByteArray seen;
    while (!deadline.hasExpired()) {
      if (_process.canReadLine()) {
        const QString line = QString::fromUtf8(_process.readLine()).trimmed();
        seen += line.toUtf8() + '\n';
        const auto match = ready.match(line);
        if (match.hasMatch()) {
          primaryPort = match.captured(1).toInt();
          mirrorPort = match.captured(2).toInt();
          checkPort = match.captured(3).toInt();
          return;
        }
        continue;
      }
      if (_process.state() != QProcess::Running) break;
      _process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    const QByteArray errors = _process.readAllStandardError();
    stop();
    throw std::runtime_error("catalog-server was not ready: " + seen.toStdString() +
                             errors.toStdString());
  }
  ~CatalogServerProcess() { stop(); }
  CatalogServerProcess(const CatalogServerProcess&) = delete;
  CatalogServerProcess& operator=(const CatalogServerProcess&) = delete;

  [[nodiscard]] QUrl primary(const QString& key) const {
    return QUrl(QStringLiteral("https://localhost:%1/app/%2").arg(primaryPort).arg(key));
  }
  // The mirror by its address-embedding name: no DNS entry exists for it (.test is reserved).
  [[nodiscard]] QUrl mirror(const QString& key) const {
    return QUrl(
        QStringLiteral("https://127-0-0-1.mirror.karvo.test:%1/app/%2").arg(mirrorPort).arg(key));
  }

  int primaryPort = 0;
  int mirrorPort = 0;
  int checkPort = 0;

 private:
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    if (!_process.waitForFinished(5'000)) {
      _process.kill();
      _process.waitForFinished(5'000);
    }
  }

  QProcess _process;
};

}  // namespace karvo::testing
