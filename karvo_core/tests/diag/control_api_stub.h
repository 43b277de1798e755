// Test helper: a stand-in for the core's control API on a free loopback port, answering
// GET /version with a given body when the bearer secret matches (401 otherwise), or never
// answering at all.
#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <optional>
#include <string>

namespace karvo::testing {

class ControlApiStub {
 public:
  // `body` null: the stub accepts and never answers.
  ControlApiStub(std::string secret, const char* body)
      : _secret(std::move(secret)), _body(body ? std::optional<std::string>(body) : std::nullopt) {
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
          socket->setProperty("request", request);
          if (!request.contains("\r\n\r\n") || !_body) return;
          const bool authorized = request.startsWith("GET /version HTTP/1.1\r\n") &&
                                  request.contains("\r\nauthorization: Bearer " +
                                                   QByteArray::fromStdString(_secret) + "\r\n");
          const QByteArray body = authorized ? QByteArray::fromStdString(*_body) : "{}";
          socket->write(QByteArray(authorized ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized") +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
      }
    });
  }

  [[nodiscard]] uint16_t port() const { return _server.serverPort(); }

 private:
  std::string _secret;
  std::optional<std::string> _body;
  QTcpServer _server;
};

}  // namespace karvo::testing
