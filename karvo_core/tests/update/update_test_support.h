// Shared pieces of the self-update tests: the catalog test server as a process, a release
// transport over Qt's network access for reaching it, and bundles made by packaging/make-bundle.
#pragma once

#include <karvo_build_settings.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <atomic>
#include <coroutine>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "update/release_transport.h"

namespace karvo::testing {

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
  explicit ReleaseServer(const QStringList& extra = {}) {
    _process.setProgram(QStringLiteral(KARVO_BINARY_DIR "/testing/catalog-server/catalog-server"));
    _process.setArguments(QStringList{"--primary-port", "0", "--mirror-port", "0", "--check-port",
                                      "0", "--exit-with-parent"} +
                          extra);
    _process.setStandardInputFile(QProcess::nullDevice());
    _process.start();
    static const QRegularExpression ready(
        QStringLiteral("^catalog-server ready primary=(\\d+) mirror=(\\d+) check=(\\d+)$"));
    QDeadlineTimer deadline(20'000);
    while (!deadline.hasExpired() && _process.state() != QProcess::NotRunning) {
      if (_process.canReadLine()) {
        const auto match = ready.match(QString::fromUtf8(_process.readLine()).trimmed());
        if (match.hasMatch()) {
          port = match.captured(1).toInt();
          return;
        }
        continue;
      }
      _process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    throw std::runtime_error("catalog-server was not ready: " +
                             _process.readAllStandardError().toStdString());
  }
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

// Suspends until the reply has news (head, data, end) or `limit` passes; resumes exactly once.
// co_await gives false on the time limit.
struct ReplyNews {
  QNetworkReply* reply;
  std::chrono::milliseconds limit;
  bool timedOut = false;

  bool await_ready() const { return reply->bytesAvailable() > 0 || reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> handle) {
    auto* guard = new QObject();
    auto done = [this, guard, handle](bool timeout) {
      if (guard->property("done").toBool()) return;
      guard->setProperty("done", true);
      timedOut = timeout;
      guard->deleteLater();
      handle.resume();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, guard, [done] { done(false); });
    QObject::connect(reply, &QNetworkReply::finished, guard, [done] { done(false); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, guard, [done] { done(false); });
    QTimer::singleShot(limit, guard, [done] { done(true); });
  }
  bool await_resume() const { return !timedOut; }
};

// Release transport over QNetworkAccessManager, trusting the development CA; counts requests.
class QtReleaseTransport final : public ReleaseTransport {
 public:
  QtReleaseTransport() {
    _ssl = QSslConfiguration::defaultConfiguration();
    auto cas = _ssl.caCertificates();
    cas += QSslCertificate::fromPath(QString::fromUtf8(KARVO_SOURCE_DIR "/testing/keys/ca.pem"));
    _ssl.setCaCertificates(cas);
  }

  QCoro::Task<std::unique_ptr<ReleaseBody>> get(std::string url,
                                                std::chrono::milliseconds idleLimit) override {
    ++requests;
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setSslConfiguration(_ssl);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    auto body = std::make_unique<Body>(_manager.get(request));
    co_await body->head(idleLimit);
    co_return body;
  }

  std::atomic<int> requests{0};

 private:
  class Body final : public ReleaseBody {
   public:
    explicit Body(QNetworkReply* reply) : _reply(reply) {}
    ~Body() override {
      _reply->abort();
      _reply->deleteLater();
    }
    QCoro::Task<void> head(std::chrono::milliseconds idleLimit) {
      while (!_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        if (_reply->isFinished()) throw ReleaseTransportError(_reply->errorString().toStdString());
        ReplyNews news{_reply, idleLimit};
        const bool arrived = co_await news;
        if (!arrived) {
          throw ReleaseTransportError("no answer within the inactivity limit");
        }
      }
    }
    int status() const override {
      return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    QCoro::Task<std::optional<QByteArray>> next(std::chrono::milliseconds idleLimit) override {
      for (;;) {
        if (_reply->bytesAvailable() > 0) co_return _reply->read(64 * 1024);
        if (_reply->isFinished()) {
          if (_reply->error() != QNetworkReply::NoError) {
            throw ReleaseTransportError(_reply->errorString().toStdString());
          }
          co_return std::nullopt;
        }
        ReplyNews news{_reply, idleLimit};
        const bool arrived = co_await news;
        if (!arrived) {
          throw ReleaseTransportError("no byte within the inactivity limit");
        }
      }
    }

   private:
    QNetworkReply* _reply;
  };

  QNetworkAccessManager _manager;
  QSslConfiguration _ssl;
};

}  // namespace karvo::testing
