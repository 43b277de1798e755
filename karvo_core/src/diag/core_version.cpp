// One bounded plain-HTTP GET to the core's control API on 127.0.0.1.
#include "diag/core_version.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <array>
#include <nlohmann/json.hpp>

#include "net/event_wakeup.h"
#include "net/http_response_reader.h"
#include "net/https_failure.h"
#include "net/loopback_peer.h"

namespace karvo {
namespace {

// The answer is a small JSON object; the head and the body are capped well above it.
HttpLimits versionLimits() {
  HttpLimits limits;
  limits.maxHeadBytes = 16 * 1024;
  limits.maxBodyBytes = 16 * 1024;
  return limits;
}

// Every socket signal and the timer poke the same EventWakeup, and after each wake the loops look
// at the socket and timer state again, so it does not matter which signal fired. `query` is held
// by reference and must outlive the task.
QCoro::Task<std::optional<std::string>> ask(const CoreVersionQuery& query) {
  // The secret is pasted into the request head below, where a CR or LF would end its header line
  // and start another.
  if (query.secret.find_first_of("\r\n") != std::string::npos) co_return std::nullopt;
  EventWakeup wake;
  QTcpSocket socket;
  QTimer limit;
  limit.setSingleShot(true);
  limit.setTimerType(Qt::PreciseTimer);
  QObject::connect(&limit, &QTimer::timeout, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::connected, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::readyRead, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::disconnected, &wake, &EventWakeup::poke);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &wake, &EventWakeup::poke);
  // Started before the connect and not restarted, so connecting, sending and reading share one
  // limit.
  limit.start(query.limit);
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), query.port);
  while (socket.state() != QAbstractSocket::ConnectedState) {
    // A single-shot timer turns inactive when it fires, so isActive() serves as the time-limit
    // flag. UnconnectedState here means that the connect failed.
    if (socket.state() == QAbstractSocket::UnconnectedState || !limit.isActive()) {
      co_return std::nullopt;
    }
    co_await wake.wait();
  }
  // Another local user may hold the port; the secret goes only to root's core or our own.
  if (untrustedLoopbackPeer(static_cast<int>(socket.socketDescriptor()))) {
    // Dropped before a byte has been written, so the peer learns nothing of the request.
    socket.abort();
    co_return std::nullopt;
  }
  const QByteArray head =
      "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(query.port) +
      "\r\nauthorization: Bearer " + QByteArray::fromStdString(query.secret) +
      "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  socket.write(head);
  HttpResponseReader reader(versionLimits());
  std::array<char, 4096> chunk{};
  for (;;) {
    // Buffered bytes are drained before the socket state is looked at: a peer that answers and
    // closes at once leaves its last bytes readable on an unconnected socket.
    while (socket.bytesAvailable() > 0 && !reader.complete()) {
      const qint64 n = socket.read(chunk.data(), static_cast<qint64>(chunk.size()));
      if (n <= 0) break;
      reader.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
    }
    if (reader.complete()) break;
    if (socket.state() == QAbstractSocket::UnconnectedState) {
      reader.finish();
      break;
    }
    // Checked only after completion and close, so an answer that is already whole when the limit
    // fires still counts.
    if (!limit.isActive()) co_return std::nullopt;
    co_await wake.wait();
  }
  socket.abort();
  if (reader.status() != 200) co_return std::nullopt;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is_object()
  // rejects on the next line.
  const nlohmann::json body = nlohmann::json::parse(reader.body(), nullptr, false);
  if (!body.is_object()) co_return std::nullopt;
  const auto version = body.find("version");
  if (version == body.end() || !version->is_string() || version->get<std::string>().empty()) {
    co_return std::nullopt;
  }
  co_return version->get<std::string>();
}

}  // namespace

// `query` is taken by value so that it lives in this coroutine's frame while ask() holds a
// reference to it.
QCoro::Task<std::optional<std::string>> coreVersion(CoreVersionQuery query) {
  try {
    co_return co_await ask(query);
  } catch (const HttpsFailure&) {
    // A malformed or oversized answer is no version.
    co_return std::nullopt;
  }
}

}  // namespace karvo
