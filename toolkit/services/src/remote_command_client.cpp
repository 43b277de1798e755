// The remote-control end of the single-instance socket.
#include "remote_command_client.h"

#include <karvo_build_settings.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStandardPaths>
#include <algorithm>

#include "remote_command_wire.h"

namespace karvo::toolkit::services::remote {

namespace {
constexpr int kConnectTimeoutMs = 1000;
}

QString singleInstanceSocketPath() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) {
    qWarning("karvo: no runtime directory; the single-instance socket goes to the temp directory");
    dir = QDir::tempPath();
  }
  const auto id = QString::fromUtf8(settings::appBundleIdentifier.data(),
                                    static_cast<qsizetype>(settings::appBundleIdentifier.size()));
  return dir + QLatin1Char('/') + id + QLatin1Char('-') + QString::number(::getuid());
}

CommandAnswer sendCommand(const QString& socketPath, const QString& command,
                          const std::map<std::string, std::string>& args, int timeoutMs) {
  CommandAnswer answer;
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(std::min(kConnectTimeoutMs, timeoutMs))) {
    answer.outcome = CommandAnswer::Outcome::notRunning;
    return answer;
  }
  QJsonObject argsObject;
  for (const auto& [key, value] : args) {
    argsObject.insert(QString::fromStdString(key), QString::fromStdString(value));
  }
  const QByteArray line = QJsonDocument(QJsonObject{{"command", command}, {"args", argsObject}})
                              .toJson(QJsonDocument::Compact) +
                          '\n';
  if (line.size() > kMaxCommandBytes) {
    answer.outcome = CommandAnswer::Outcome::answered;
    answer.errorCode = QString::fromLatin1(kBadRequest);
    answer.errorMessage = QStringLiteral("the command is too long");
    return answer;
  }
  socket.write(line);
  socket.setReadBufferSize(kMaxAnswerBytes + 1);
  while (!socket.canReadLine()) {
    if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired()) break;
    if (socket.bytesAvailable() > kMaxAnswerBytes) break;
    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
  if (!socket.canReadLine()) return answer;  // noAnswer
  QByteArray reply = socket.readLine(kMaxAnswerBytes + 1);
  if (reply == "refused\n") {
    answer.outcome = CommandAnswer::Outcome::refused;
    return answer;
  }
  const QJsonDocument document = QJsonDocument::fromJson(reply.trimmed());
  if (!document.isObject() || !document.object().value("ok").isBool()) return answer;
  const QJsonObject object = document.object();
  answer.outcome = CommandAnswer::Outcome::answered;
  answer.ok = object.value("ok").toBool();
  if (answer.ok) {
    answer.result = object.value("result");
  } else {
    const QJsonObject error = object.value("error").toObject();
    answer.errorCode = error.value("code").toString();
    answer.errorMessage = error.value("message").toString();
  }
  return answer;
}

}  // namespace karvo::toolkit::services::remote
