// One running application per user.
#include "single_instance.h"

#include <karvo_build_settings.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include "deep_link_plugin.h"

namespace karvo::toolkit::services {

namespace {

// How often a launch that finds the lock held but no answer tries again, and the pause between.
constexpr int kRounds = 5;
constexpr int kRoundPauseMs = 200;

const QByteArray kOk = "ok\n";
const QByteArray kRefused = "refused\n";

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  // Closing the server removes the socket file; the lock goes with lock_. The server goes first,
  // while the counter its connections update still exists.
  if (server_) server_->close();
  server_.reset();
}

QString SingleInstance::defaultSocketPath() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) {
    qWarning("karvo: no runtime directory; the single-instance socket goes to the temp directory");
    dir = QDir::tempPath();
  }
  const auto id = QString::fromUtf8(settings::appBundleIdentifier.data(),
                                    static_cast<qsizetype>(settings::appBundleIdentifier.size()));
  return dir + QLatin1Char('/') + id + QLatin1Char('-') + QString::number(::getuid());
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
    if (connections_ >= kMaxConnections) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++connections_;
    connect(socket, &QObject::destroyed, this, [this] { --connections_; });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // One byte more than the longest request so that an over-long one is seen as such.
    socket->setReadBufferSize(kMaxLinkBytes + 2);
    QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });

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

}  // namespace karvo::toolkit::services
