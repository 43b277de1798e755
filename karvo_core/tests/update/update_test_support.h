// Shared pieces of the self-update tests: the catalog test server as a process and the app's
// release transport with a request count.
#pragma once

#include <karvo_build_settings.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "net/https_client.h"
#include "update/https_release_transport.h"

namespace karvo::testing {

// Does nothing when an application object exists, as Qt allows only one. The arguments are static
// because QCoreApplication keeps a reference to argc and uses argv for as long as it lives.
inline void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_core_update_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// The catalog server on free loopback ports; gone with this object (and with the test program).
class ReleaseServer {
 public:
  // Returns only once the server has printed its ready line, so origin() is usable right after
  // construction. Port 0 lets the system choose free ports, which that line then reports.
  explicit ReleaseServer(const QStringList& extra = {}) {
    _process.setProgram(QStringLiteral(KARVO_BINARY_DIR "/testing/catalog-server/catalog-server"));
    _process.setArguments(QStringList{"--primary-port", "0", "--mirror-port", "0", "--check-port",
                                      "0", "--exit-with-parent"} +
                          extra);
    _process.setStandardInputFile(QProcess::nullDevice());
    _process.start();
    static const QRegularExpression ready(
        QStringLiteral("^catalog-server ready primary=(\\d+) mirror=(\\d+) check=(\\d+)$"));
    // One limit of 20 s for the whole start, not for each read. The loop also ends early when the
    // process exits or could not be started.
    QDeadlineTimer deadline(20'000);
    while (!deadline.hasExpired() && _process.state() != QProcess::NotRunning) {
      if (_process.canReadLine()) {
        const auto match = ready.match(QString::fromUtf8(_process.readLine()).trimmed());
        if (match.hasMatch()) {
          port = match.captured(1).toInt();
          return;
        }
        // Other output is skipped, and lines already buffered are read before waiting for new
        // data.
        continue;
      }
      _process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    throw std::runtime_error("catalog-server was not ready: " +
                             _process.readAllStandardError().toStdString());
  }
  // Asks the process to end and kills it if it is still running after 5 s; the last wait collects
  // it.
  ~ReleaseServer() {
    _process.terminate();
    if (!_process.waitForFinished(5'000)) _process.kill();
    _process.waitForFinished(5'000);
  }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  QProcess _process;
};

// The release transport of the app, counting its requests.
class CountingTransport final : public ReleaseTransport {
 public:
  QCoro::Task<std::unique_ptr<ReleaseBody>> get(std::string url,
                                                std::chrono::milliseconds idleLimit,
                                                long long maxBodyBytes) override {
    // Counted before forwarding, so requests that fail are included.
    ++requests;
    auto task = _inner.get(std::move(url), idleLimit, maxBodyBytes);
    co_return co_await std::move(task);
  }

  int requests = 0;

 private:
  HttpsClient _client;
  // Built on _client, which must stay declared first so that it is constructed earlier and
  // destroyed later.
  HttpsReleaseTransport _inner{_client};
};

}  // namespace karvo::testing
