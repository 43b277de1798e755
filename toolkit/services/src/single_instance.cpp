// One running application per user.
#include "single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QThread>
#include <QTimer>

#include "deep_link_plugin.h"
#include "remote_command_client.h"
#include "remote_command_wire.h"

namespace karvo::toolkit::services {

namespace {

// How often a launch that finds the lock held but no answer tries again, and the pause between.
constexpr int kRounds = 5;
constexpr int kRoundPauseMs = 200;

const QByteArray kOk = "ok\n";
const QByteArray kRefused = "refused\n";
// The time limit of a connection: a child of its socket, found by this name.
const QString kLimitTimerName = QStringLiteral("karvo-request-limit");

QJsonObject errorAnswer(const char* code, const QString& message) {
  return {{"ok", false},
          {"error", QJsonObject{{"code", QString::fromLatin1(code)}, {"message", message}}}};
}

// Whether the process at the other end of `socket` runs as our user.
bool peerIsOurUser(const QLocalSocket& socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  const auto fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return false;
  }
  return credentials.uid == ::getuid();
}

void writeAnswer(QLocalSocket* socket, const QJsonObject& answer) {
  socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
  socket->disconnectFromServer();
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent),
      socketPath_(std::move(socketPath)),
      commandTimeoutMs_(remote::kCommandTimeoutMs) {}

SingleInstance::~SingleInstance() {
  // Closing the server removes the socket file; the lock goes with lock_. The server goes first,
  // while the counter its connections update still exists.
  if (server_) server_->close();
  server_.reset();
}

QString SingleInstance::defaultSocketPath() {
  return remote::singleInstanceSocketPath();
}

bool SingleInstance::forwardToRunning(const QStringList& arguments) {
  const std::optional<QString> link = linkFromArguments(arguments);
  if (!lock_) {
    lock_ = std::make_unique<QLockFile>(socketPath_ + QStringLiteral(".lock"));
    // Only a dead owner makes the lock stale: the running instance holds it for its whole life.
    lock_->setStaleLockTime(0);
  }
  for (int round = 0; round < kRounds; ++round) {
    if (_send(link) != Answer::none) return true;
    if (lock_->tryLock(0)) {
      // Nobody answers and nobody holds the lock: whatever socket file is there was left behind.
      QLocalServer::removeServer(socketPath_);
      if (_listen()) return false;
      lock_->unlock();
      return false;
    }
    // Another launch holds the lock and is probably still getting ready to listen.
    QThread::msleep(kRoundPauseMs);
  }
  qWarning("karvo: another instance holds %s but does not answer; running without link forwarding",
           qPrintable(lock_->fileName()));
  return false;
}

SingleInstance::Answer SingleInstance::_send(const std::optional<QString>& link) const {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return Answer::none;
  socket.write(link ? link->toUtf8() + '\n' : QByteArray("\n"));
  const QDeadlineTimer deadline(kRequestTimeoutMs);
  socket.setReadBufferSize(64);
  while (!socket.canReadLine()) {
    if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired()) break;
    socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  }
  const QByteArray answer = socket.readLine(kRefused.size() + 1);
  if (answer == kOk) return Answer::ok;
  if (answer == kRefused) return Answer::refused;
  return Answer::none;
}

bool SingleInstance::_listen() {
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(kMaxConnections);
  if (!server_->listen(socketPath_)) {
    qWarning("karvo: cannot listen on %s: %s", qPrintable(socketPath_),
             qPrintable(server_->errorString()));
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::_accept);
  return true;
}

void SingleInstance::_accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (connections_ >= kMaxConnections || !peerIsOurUser(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++connections_;
    connect(socket, &QObject::destroyed, this, [this] { --connections_; });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // One byte more than the longest request so that an over-long one is seen as such.
    socket->setReadBufferSize(kMaxLinkBytes + 2);
    // The request must arrive in time; a command then has its own, longer limit.
    auto* limit = new QTimer(socket);
    limit->setObjectName(kLimitTimerName);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, socket, [socket] { socket->abort(); });
    limit->start(kRequestTimeoutMs);

    auto answer = [socket](const QByteArray& text) {
      QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
      socket->write(text);
      socket->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, answer] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxLinkBytes) answer(kRefused);
        return;
      }
      // At most the longest link and its line end; a longer line arrives without its end.
      QByteArray line = socket->readLine(kMaxLinkBytes + 2);
      if (!line.endsWith('\n')) {
        answer(kRefused);
        return;
      }
      line.chop(1);
      if (line.startsWith(remote::kCommandStart)) {
        QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
        _takeCommand(socket, line);
        return;
      }
      if (line.isEmpty()) {
        answer(kOk);
        emit activationRequested();
        return;
      }
      const QString link = QString::fromUtf8(line);
      if (link.toUtf8() != line || !isAcceptedLink(link)) {
        answer(kRefused);
        return;
      }
      answer(kOk);
      emit linkReceived(link);
      emit activationRequested();
    });
  }
}

void SingleInstance::_takeCommand(QLocalSocket* socket, const QByteArray& line) {
  if (line.size() > remote::kMaxCommandBytes) {
    writeAnswer(socket,
                errorAnswer(remote::kBadRequest, QStringLiteral("the command is too long")));
    return;
  }
  const QJsonDocument document = QJsonDocument::fromJson(line);
  const QJsonObject object = document.object();
  const QJsonValue command = object.value("command");
  const QJsonValue args = object.value("args");
  bool wellFormed = document.isObject() && command.isString() && !command.toString().isEmpty() &&
                    (args.isUndefined() || args.isObject());
  QVariantMap argMap;
  const QJsonObject argObject = args.toObject();
  for (auto it = argObject.begin(); wellFormed && it != argObject.end(); ++it) {
    wellFormed = it.value().isString();
    argMap.insert(it.key(), it.value().toString());
  }
  if (!wellFormed) {
    writeAnswer(socket, errorAnswer(remote::kBadRequest, QStringLiteral("not a command")));
    return;
  }
  if (!isSignalConnected(QMetaMethod::fromSignal(&SingleInstance::commandReceived))) {
    writeAnswer(socket, errorAnswer(remote::kUnavailable,
                                    QStringLiteral("this instance takes no commands")));
    return;
  }
  const quint64 id = ++lastCommandId_;
  commands_[id] = socket;
  connect(socket, &QObject::destroyed, this, [this, id] { commands_.erase(id); });
  if (auto* limit = socket->findChild<QTimer*>(kLimitTimerName)) {
    limit->disconnect();
    connect(limit, &QTimer::timeout, this, [this, id] {
      answerCommand(id, errorAnswer(remote::kTimeout, QStringLiteral("no answer in time")));
    });
    limit->start(commandTimeoutMs_);
  }
  emit commandReceived(id, command.toString(), argMap);
}

void SingleInstance::answerCommand(quint64 id, const QJsonObject& answer) {
  const auto it = commands_.find(id);
  if (it == commands_.end()) return;
  const QPointer<QLocalSocket> socket = it->second;
  commands_.erase(it);
  if (!socket) return;
  if (auto* limit = socket->findChild<QTimer*>(kLimitTimerName)) limit->stop();
  writeAnswer(socket, answer);
}

}  // namespace karvo::toolkit::services
