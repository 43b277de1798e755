// One running application per user.
#include "single_instance.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "deep_link_plugin.h"
#include "remote_command_client.h"
#include "remote_command_wire.h"
#include "single_instance_socket.h"

namespace karvo::toolkit::services {

namespace {

// The pause before a launch that finds the lock held but no answer tries again.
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
  return remote::peerUid(socket.socketDescriptor()) == static_cast<qint64>(::getuid());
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

SingleInstance::Launch SingleInstance::forwardToRunning(const QStringList& arguments) {
  const std::optional<QString> link = linkFromArguments(arguments);
  if (!lock_) {
    lock_ = std::make_unique<QLockFile>(socketPath_ + QStringLiteral(".lock"));
    // Only a dead owner makes the lock stale: the running instance holds it for its whole life.
    lock_->setStaleLockTime(0);
  }
  error_.clear();
  const QDeadlineTimer deadline(handOverTimeoutMs_);
  for (;;) {
    switch (_send(link, deadline)) {
      case Answer::ok:
      case Answer::refused:
        return Launch::handedOver;
      case Answer::foreign:
      case Answer::late:
        qWarning("karvo: %s", qPrintable(error_));
        return Launch::refused;
      case Answer::none:
        break;
    }
    if (lock_->tryLock(0)) {
      // Nobody answers and nobody holds the lock: whatever socket file is there was left behind.
      QLocalServer::removeServer(socketPath_);
      // Without a listener this stays the one application all the same: it keeps the lock, and
      // later launches say that it does not answer instead of starting beside it.
      (void)_listen();
      return Launch::running;
    }
    // Another launch holds the lock: it may still be getting ready to listen, or all its
    // connections are busy for now.
    if (deadline.hasExpired()) break;
    QThread::msleep(static_cast<unsigned long>(
        std::clamp<qint64>(deadline.remainingTime(), 1, kRoundPauseMs)));
  }
  qint64 pid = 0;
  QString host;
  QString application;
  (void)lock_->getLockInfo(&pid, &host, &application);
  error_ = QStringLiteral("another instance (pid %1) holds %2 but does not answer; not starting a "
                          "second one")
               .arg(pid)
               .arg(lock_->fileName());
  qWarning("karvo: %s", qPrintable(error_));
  return Launch::refused;
}

SingleInstance::Answer SingleInstance::_send(const std::optional<QString>& link,
                                             const QDeadlineTimer& deadline) {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(static_cast<int>(
          std::clamp<qint64>(deadline.remainingTime(), 1, kConnectTimeoutMs)))) {
    return Answer::none;
  }
  // Before anything is written: the link may carry the user's access key.
  error_ = remote::refuseForeignListener(socket.socketDescriptor(), socketPath_);
  if (!error_.isEmpty()) return Answer::foreign;
  socket.write(link ? link->toUtf8() + '\n' : QByteArray("\n"));
  socket.setReadBufferSize(64);
  while (!socket.canReadLine()) {
    // The running instance closes without an answer only what it did not take (too many
    // connections, a time limit that ran out before the line came): safe to send again.
    if (socket.state() != QLocalSocket::ConnectedState) return Answer::none;
    if (deadline.hasExpired()) {
      // The request may have reached an instance that is merely slow or stopped: sending it again
      // would hand it the same link once more when it wakes up.
      error_ = QStringLiteral("the running instance has the request but did not answer within "
                              "%1 ms; it gets it once it responds; not starting a second one")
                   .arg(handOverTimeoutMs_);
      return Answer::late;
    }
    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
  const QByteArray answer = socket.readLine(kRefused.size() + 1);
  if (answer == kOk) return Answer::ok;
  if (answer == kRefused) return Answer::refused;
  error_ = QStringLiteral("the listener on %1 gave an answer that is not ours; not starting a "
                          "second instance")
               .arg(socketPath_);
  return Answer::late;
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

std::optional<int> startSingleInstance(const QStringList& arguments,
                                       std::unique_ptr<SingleInstance>& instance,
                                       const QString& socketPath) {
  const QString name = QCoreApplication::applicationName();
  QString path = socketPath;
  if (path.isEmpty()) {
    remote::SocketPlace place = remote::singleInstanceSocketPlace();
    if (place.path.isEmpty()) {
      qCritical("karvo: %s", qPrintable(place.error));
      std::fprintf(stderr, "%s: not starting: %s\n", qPrintable(name), qPrintable(place.error));
      return 1;
    }
    path = std::move(place.path);
  }
  instance = std::make_unique<SingleInstance>(std::move(path));
  switch (instance->forwardToRunning(arguments)) {
    case SingleInstance::Launch::handedOver:
      instance.reset();
      return 0;
    case SingleInstance::Launch::running:
      return std::nullopt;
    case SingleInstance::Launch::refused:
      break;
  }
  // forwardToRunning has logged it already; this is the line for whoever started us.
  std::fprintf(stderr, "%s: not starting: %s\n", qPrintable(name),
               qPrintable(instance->error()));
  instance.reset();
  return 1;
}

}  // namespace karvo::toolkit::services
