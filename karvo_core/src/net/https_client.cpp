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
  QByteArray head = "GET " + path + " HTTP/1.1\r\nHost: " + target.hostHeader.toUtf8() + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHttpTokenChar) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fail("a request header is malformed");
    }
    head += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
  }
  // No "Connection: close": the client closes as soon as the response is complete, so the
  // closing side's TIME_WAIT stays with the client instead of piling up on the server's port.
  head += "Accept-Encoding: identity\r\n\r\n";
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

QCoro::Task<HttpsResponse> HttpsClient::get(HttpsRequest request, HttpsCancel* cancel) const {
  const QUrl url = request.url;
  checkUrl(url);
  if (cancel && cancel->cancelled()) {
    throw HttpsFailure(HttpsFailureKind::cancelled, cancel->reason());
  }
  const HttpsTarget target = httpsTarget(url, _embeddingDomain);
  const QByteArray head = requestHead(url, target, request);
  HttpLimits limits = _limits;
  limits.maxBodyBytes = request.maxBodyBytes;

  // Wakes this request when its socket, its time limit or the caller's cancel moves.
  EventWakeup wake;
  QSslSocket socket;
  socket.setReadBufferSize(kSocketBufferBytes);
  socket.setSslConfiguration(tlsConfiguration());
  QTimer limit;
  limit.setSingleShot(true);
  limit.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
  QObject::connect(&limit, &QTimer::timeout, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QSslSocket::encrypted, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QSslSocket::readyRead, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QSslSocket::disconnected, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QSslSocket::errorOccurred, &wake, &EventWakeup::poke);
  if (cancel) QObject::connect(cancel, &HttpsCancel::cancelledNow, &wake, &EventWakeup::poke);

  const auto checkWaiting = [&](HttpsFailureKind timeoutKind, const std::string& timeoutText) {
    if (cancel && cancel->cancelled()) {
      throw HttpsFailure(HttpsFailureKind::cancelled, cancel->reason());
    }
    if (!limit.isActive()) throw HttpsFailure(timeoutKind, timeoutText);
  };
  const std::string headLate =
      "the server sent no response head within " + millisText(request.headTimeout);

  limit.start(request.headTimeout);
  socket.connectToHostEncrypted(target.connectHost, target.port, target.peerName);

  // The connection and the TLS handshake (Qt checks the chain and the name).
  while (!socket.isEncrypted()) {
    if (socket.state() == QAbstractSocket::UnconnectedState) {
      fail(socket.errorString().toStdString());
    }
    checkWaiting(HttpsFailureKind::headTimeout, headLate);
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
  // The request follows the handshake's last flight at once, without waiting on Nagle's algorithm
  // (the option only takes once the socket is connected).
  socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
  socket.write(head);

  // The response, read as it arrives.
  HttpResponseReader reader(limits);
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    while (socket.bytesAvailable() > 0 && !reader.complete()) {
      const qint64 n = socket.read(chunk.data(), static_cast<qint64>(chunk.size()));
      if (n <= 0) break;
      const bool hadHead = reader.headComplete();
      reader.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
      if (!hadHead && reader.headComplete()) limit.start(request.bodyTimeout);
    }
    if (reader.complete()) break;
    if (socket.state() == QAbstractSocket::UnconnectedState) {
      // A close is the end of a body that runs until it; anything else it cuts short fails.
      if (socket.error() != QAbstractSocket::RemoteHostClosedError &&
          socket.error() != QAbstractSocket::UnknownSocketError) {
        fail(socket.errorString().toStdString());
      }
      reader.finish();
      break;
    }
    if (reader.headComplete()) {
      checkWaiting(HttpsFailureKind::bodyTimeout,
                   "the response body did not arrive within " + millisText(request.bodyTimeout));
    } else {
      checkWaiting(HttpsFailureKind::headTimeout, headLate);
    }
    co_await wake.wait();
  }
  socket.abort();

  HttpsResponse response;
  response.status = reader.status();
  response.headers = reader.headers();
  response.body = std::move(reader.body());
  co_return response;
}

}  // namespace karvo
