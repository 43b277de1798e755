// One bounded HTTP/1.1 exchange over QSslSocket, on the event loop.
#include "net/https_client.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <array>

#include "net/certificate_name.h"
#include "net/event_wakeup.h"
#include "net/https_target.h"

namespace karvo {
namespace {

// What QSslSocket may hold decrypted and not yet read; the reader drains it at every wake-up.
constexpr qint64 kSocketBufferBytes = 256 * 1024;

[[noreturn]] void fail(const std::string& message) {
  throw HttpsFailure(HttpsFailureKind::transport, message);
}

std::string millisText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

void checkUrl(const QUrl& url) {
  if (!url.isValid()) fail("the URL is not valid");
  if (url.scheme() != QStringLiteral("https")) fail("the URL is not https");
  // Credentials in a URL would be sent in the clear to every log and redirect target; this client
  // never sends any.
  if (!url.userInfo().isEmpty()) fail("the URL carries user credentials, which are never sent");
  if (url.host().isEmpty()) fail("the URL has no host");
}

QByteArray requestHead(const QUrl& url, const HttpsTarget& target, const HttpsRequest& request) {
  QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  if (path.isEmpty()) path = "/";
  if (url.hasQuery()) path += '?' + url.query(QUrl::FullyEncoded).toUtf8();
  if (request.method != "GET" && request.method != "POST")
    fail("the request method is not allowed");
  if (request.method == "GET" && !request.body.empty()) fail("a GET request carries no body");
  QByteArray head = QByteArray::fromStdString(request.method) + " " + path +
                    " HTTP/1.1\r\nHost: " + target.hostHeader.toUtf8() + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHttpTokenChar) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fail("a request header is malformed");
    }
    head += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
  }
  // No "Connection: close": the client closes as soon as the response is complete, so the
  // closing side's TIME_WAIT stays with the client instead of piling up on the server's port.
  if (request.method == "POST") {
    head += "Content-Length: " + QByteArray::number(qulonglong(request.body.size())) + "\r\n";
  }
  head += "Accept-Encoding: identity\r\n\r\n";
  if (request.method == "POST") head += QByteArray::fromStdString(request.body);
  return head;
}

QSslConfiguration tlsConfiguration() {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!extraTrustedCas().isEmpty()) tls.addCaCertificates(extraTrustedCas());
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // HTTP/1.1 only: a server is never offered HTTP/2.
  tls.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
  return tls;
}

}  // namespace

void HttpsCancel::cancel(std::string reason) {
  if (_cancelled) return;
  _cancelled = true;
  _reason = std::move(reason);
  emit cancelledNow();
}

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  return headerValue(headers, name);
}

HttpsClient::HttpsClient(std::string embeddingDomain)
    : _embeddingDomain(std::move(embeddingDomain)) {}

// One request's connection and its reading, on the heap so a stream can outlive the call that
// opened it. Everything it waits on pokes `wake`.
struct HttpsStream::Exchange {
  enum class Until { head, piece, whole };

  Exchange(const HttpsRequest& request, HttpsCancel* cancel, const HttpLimits& limits)
      : request(request), cancel(cancel), reader(limits) {
    socket.setReadBufferSize(kSocketBufferBytes);
    socket.setSslConfiguration(tlsConfiguration());
    for (QTimer* timer : {&limit, &idle}) {
      timer->setSingleShot(true);
      timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
      QObject::connect(timer, &QTimer::timeout, &wake, &EventWakeup::poke);
    }
    QObject::connect(&socket, &QSslSocket::encrypted, &wake, &EventWakeup::poke);
    QObject::connect(&socket, &QSslSocket::readyRead, &wake, &EventWakeup::poke);
    QObject::connect(&socket, &QSslSocket::disconnected, &wake, &EventWakeup::poke);
    QObject::connect(&socket, &QSslSocket::errorOccurred, &wake, &EventWakeup::poke);
    if (cancel) QObject::connect(cancel, &HttpsCancel::cancelledNow, &wake, &EventWakeup::poke);
  }

  void startIdle() {
    if (request.idleTimeout.count() > 0) idle.start(request.idleTimeout);
  }

  // Throws when the caller cancelled or a time limit ran out.
  void checkWaiting() const {
    if (cancel && cancel->cancelled()) {
      throw HttpsFailure(HttpsFailureKind::cancelled, cancel->reason());
    }
    const bool body = reader.headComplete();
    const HttpsFailureKind kind =
        body ? HttpsFailureKind::bodyTimeout : HttpsFailureKind::headTimeout;
    if (limitArmed && !limit.isActive()) {
      throw HttpsFailure(
          kind, body
                    ? "the response body did not arrive within " + millisText(request.bodyTimeout)
                    : "the server sent no response head within " + millisText(request.headTimeout));
    }
    if (request.idleTimeout.count() > 0 && !idle.isActive()) {
      throw HttpsFailure(kind, "the server sent nothing for " + millisText(request.idleTimeout));
    }
  }

  // The connection, the TLS handshake and the request.
  QCoro::Task<void> start(const HttpsTarget& target, QByteArray head) {
    limit.start(request.headTimeout);
    limitArmed = true;
    startIdle();
    socket.connectToHostEncrypted(target.connectHost, target.port, target.peerName);
    // Qt checks the chain and the name.
    while (!socket.isEncrypted()) {
      if (socket.state() == QAbstractSocket::UnconnectedState) {
        fail(socket.errorString().toStdString());
      }
      checkWaiting();
      co_await wake.wait();
    }
    // Qt accepts a matching common name beside SANs that do not name the host; only SANs count.
    if (!certificateNamesHost(socket.peerCertificate(), target.peerName)) {
      fail("the server's certificate does not name " + target.peerName.toStdString());
    }
    const QByteArray negotiated = socket.sslConfiguration().nextNegotiatedProtocol();
    if (!negotiated.isEmpty() && negotiated != "http/1.1") {
      fail("the server chose a protocol that was not offered");
    }
    // The request follows the handshake's last flight at once, without waiting on Nagle's
    // algorithm (the option only takes once the socket is connected).
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.write(head);
  }

  [[nodiscard]] bool reached(Until until) const {
    switch (until) {
      case Until::head:
        return reader.headComplete();
      case Until::piece:
        return reader.complete() || (reader.headComplete() && reader.hasBody());
      case Until::whole:
        return reader.complete();
    }
    return true;
  }

  // Reads the response as it arrives until `until` holds; the connection is closed once the
  // response is complete.
  QCoro::Task<void> read(Until until) {
    while (!reached(until)) {
      while (socket.bytesAvailable() > 0 && !reached(until)) {
        const qint64 n = socket.read(chunk.data(), static_cast<qint64>(chunk.size()));
        if (n <= 0) break;
        startIdle();
        const bool hadHead = reader.headComplete();
        reader.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
        if (!hadHead && reader.headComplete()) {
          limitArmed = request.bodyTimeout.count() > 0;
          if (limitArmed) {
            limit.start(request.bodyTimeout);
          } else {
            limit.stop();
          }
        }
      }
      if (reached(until)) break;
      if (socket.state() == QAbstractSocket::UnconnectedState) {
        // A close is the end of a body that runs until it; anything else it cuts short fails.
        if (socket.error() != QAbstractSocket::RemoteHostClosedError &&
            socket.error() != QAbstractSocket::UnknownSocketError) {
          fail(socket.errorString().toStdString());
        }
        reader.finish();
        break;
      }
      checkWaiting();
      co_await wake.wait();
    }
    if (reader.complete()) socket.abort();
  }

  HttpsRequest request;
  HttpsCancel* cancel;
  EventWakeup wake;
  QSslSocket socket;
  QTimer limit;
  bool limitArmed = false;
  QTimer idle;
  HttpResponseReader reader;
  std::array<char, 16 * 1024> chunk{};
};

namespace {

// Everything a request is checked for before anything is sent; its exchange, ready to start.
std::unique_ptr<HttpsStream::Exchange> prepare(const HttpsRequest& request, HttpsCancel* cancel,
                                               const std::string& embeddingDomain,
                                               HttpLimits limits, HttpsTarget& target,
                                               QByteArray& head) {
  checkUrl(request.url);
  if (cancel && cancel->cancelled()) {
    throw HttpsFailure(HttpsFailureKind::cancelled, cancel->reason());
  }
  if (request.bodyTimeout.count() <= 0 && request.idleTimeout.count() <= 0) {
    fail("a request without a body time limit needs an idle limit");
  }
  target = httpsTarget(request.url, embeddingDomain);
  head = requestHead(request.url, target, request);
  limits.maxBodyBytes = request.maxBodyBytes;
  return std::make_unique<HttpsStream::Exchange>(request, cancel, limits);
}

}  // namespace

HttpsStream::HttpsStream(std::unique_ptr<Exchange> exchange) : _exchange(std::move(exchange)) {}
HttpsStream::~HttpsStream() = default;

int HttpsStream::status() const {
  return _exchange->reader.status();
}

const HttpHeaders& HttpsStream::headers() const {
  return _exchange->reader.headers();
}

QCoro::Task<std::optional<std::string>> HttpsStream::next() {
  _exchange->reader.checkAnnouncedLength();
  _exchange->reader.feed({});  // what came with the head
  if (!_exchange->reader.hasBody() && !_exchange->reader.complete()) {
    auto reading = _exchange->read(Exchange::Until::piece);
    co_await std::move(reading);
  }
  std::string piece = _exchange->reader.takeBody();
  if (piece.empty()) co_return std::nullopt;
  co_return piece;
}

QCoro::Task<HttpsResponse> HttpsClient::send(HttpsRequest request, HttpsCancel* cancel) const {
  HttpsTarget target;
  QByteArray head;
  std::unique_ptr<HttpsStream::Exchange> exchange =
      prepare(request, cancel, _embeddingDomain, _limits, target, head);
  auto starting = exchange->start(target, std::move(head));
  co_await std::move(starting);
  auto reading = exchange->read(HttpsStream::Exchange::Until::whole);
  co_await std::move(reading);

  HttpsResponse response;
  response.status = exchange->reader.status();
  response.headers = exchange->reader.headers();
  response.body = std::move(exchange->reader.body());
  co_return response;
}

QCoro::Task<std::unique_ptr<HttpsStream>> HttpsClient::open(HttpsRequest request,
                                                            HttpsCancel* cancel) const {
  HttpsTarget target;
  QByteArray head;
  std::unique_ptr<HttpsStream::Exchange> exchange =
      prepare(request, cancel, _embeddingDomain, _limits, target, head);
  exchange->reader.setStreaming(true);
  auto starting = exchange->start(target, std::move(head));
  co_await std::move(starting);
  auto reading = exchange->read(HttpsStream::Exchange::Until::head);
  co_await std::move(reading);
  co_return std::make_unique<HttpsStream>(std::move(exchange));
}

}  // namespace karvo
