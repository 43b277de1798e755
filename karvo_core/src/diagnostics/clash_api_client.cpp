// The control API's GET over a plain loopback connection.
#include "diagnostics/clash_api_client.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <array>

#include "net/event_wakeup.h"
#include "net/http_response_reader.h"
#include "net/loopback_peer.h"

namespace karvo {

// Writes a GET by hand and drives one socket through it in a single loop. Socket signals and the
// time limit only wake that loop; each pass then looks afresh at the late flag, the socket's state
// and the reader. The order within a pass matters: the limit, then sending, then reading, and a
// closed connection last, so that bytes which arrived together with the close still count. Trouble
// on the way, including what the reader throws, leaves as ClashApiError.
QCoro::Task<ClashApiAnswer> ClashApiClient::get(
    std::string path, std::vector<std::pair<std::string, std::string>> query,
    std::chrono::milliseconds timeout) const {
  const uint16_t port = _port();
  QByteArray target = QByteArray::fromStdString(path);
  if (!query.empty()) {
    QByteArray encoded;
    for (const auto& [name, value] : query) {
      if (!encoded.isEmpty()) encoded += '&';
      encoded += QUrl::toPercentEncoding(QString::fromStdString(name)) + '=' +
                 QUrl::toPercentEncoding(QString::fromStdString(value));
    }
    target += '?' + encoded;
  }
  const QByteArray head = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                          "\r\nAuthorization: Bearer " + QByteArray::fromStdString(_secret) +
                          "\r\nConnection: close\r\n\r\n";

  EventWakeup wake;
  bool late = false;
  // One limit covers connecting, sending and reading together. The callback only sets the flag,
  // because the exception has to be thrown inside the coroutine.
  const ScopedTimer limit(_scheduler, timeout, &wake, [&late, &wake] {
    late = true;
    wake.poke();
  });

  QTcpSocket socket;
  QObject::connect(&socket, &QTcpSocket::connected, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::readyRead, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::disconnected, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, &EventWakeup::poke);
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);

  HttpLimits limits;
  limits.maxBodyBytes = kMaxBodyBytes;
  HttpResponseReader reader(limits);
  bool sent = false;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    if (late) {
      socket.abort();
      throw ClashApiError("the control API did not answer within " +
                          std::to_string(timeout.count()) + " ms");
    }
    if (!sent && socket.state() == QAbstractSocket::ConnectedState) {
      // Another local user may hold the port; the secret goes only to root's core or our own.
      if (auto refusal = untrustedLoopbackPeer(static_cast<int>(socket.socketDescriptor()))) {
        socket.abort();
        throw ClashApiError("control API: " + *refusal);
      }
      socket.write(head);
      sent = true;
    }
    try {
      // Whatever is buffered is drained before the state is judged; bytes after a complete answer
      // stay unread.
      while (socket.bytesAvailable() > 0 && !reader.complete()) {
        const qint64 n = socket.read(chunk.data(), static_cast<qint64>(chunk.size()));
        if (n <= 0) break;
        reader.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
      }
      if (reader.complete()) break;
      if (socket.state() == QAbstractSocket::UnconnectedState) {
        // After the request was sent, a close by the peer (or no recorded error) may simply mark
        // the end of the answer, as "Connection: close" asks for. Any other error, or a close
        // before sending, is a failure.
        if (!sent || (socket.error() != QAbstractSocket::RemoteHostClosedError &&
                      socket.error() != QAbstractSocket::UnknownSocketError)) {
          throw ClashApiError("control API: " + socket.errorString().toStdString());
        }
        reader.finish();
        break;
      }
    } catch (const ClashApiError&) {
      // Passed on as it is; the handler below would put "control API: " in front a second time.
      throw;
    } catch (const std::exception& error) {
      throw ClashApiError(std::string("control API: ") + error.what());
    }
    co_await wake.wait();
  }
  socket.abort();
  co_return ClashApiAnswer{reader.status(), std::move(reader.body())};
}

}  // namespace karvo
