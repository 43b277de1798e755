// The remote-control end of the single-instance socket.
#include "remote_command_client.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <algorithm>

#include "remote_command_wire.h"
#include "single_instance_socket.h"

namespace karvo::toolkit::services::remote {

namespace {
// The smaller of this and the caller's timeout applies: a timeoutMs of 300 waits at most 300 ms
// for the connection, one of 5000 at most 1000 ms.
constexpr int kConnectTimeoutMs = 1000;
}

CommandAnswer sendCommand(const QString& socketPath, const QString& command,
                          const std::map<std::string, std::string>& args, int timeoutMs) {
  CommandAnswer answer;
  // Started before connecting, so the time spent there is taken from the wait for the answer: of
  // 5000 ms, a connect of 400 ms leaves 4600.
  const QDeadlineTimer deadline(timeoutMs);
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(std::min(kConnectTimeoutMs, timeoutMs))) {
    answer.outcome = CommandAnswer::Outcome::notRunning;
    return answer;
  }
  // Before anything is written: a command tells the listener what the user is about to do.
  if (QString refusal = refuseForeignListener(socket.socketDescriptor(), socketPath);
      !refusal.isEmpty()) {
    answer.outcome = CommandAnswer::Outcome::foreign;
    answer.errorMessage = std::move(refusal);
    return answer;
  }
  QJsonObject argsObject;
  for (const auto& [key, value] : args) {
    argsObject.insert(QString::fromStdString(key), QString::fromStdString(value));
  }
  const QByteArray line = QJsonDocument(QJsonObject{{"command", command}, {"args", argsObject}})
                              .toJson(QJsonDocument::Compact) +
                          '\n';
  // The size includes the line end, so the JSON itself may take up to 4095 bytes. The outcome is
  // `answered` although nothing was sent.
  if (line.size() > kMaxCommandBytes) {
    answer.outcome = CommandAnswer::Outcome::answered;
    answer.errorCode = QString::fromLatin1(kBadRequest);
    answer.errorMessage = QStringLiteral("the command is too long");
    return answer;
  }
  socket.write(line);
  // The extra byte lets bytesAvailable() pass the limit and end the loop below; a buffer of
  // exactly the limit would fill up and wait for the deadline.
  socket.setReadBufferSize(kMaxAnswerBytes + 1);
  while (!socket.canReadLine()) {
    if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired()) break;
    if (socket.bytesAvailable() > kMaxAnswerBytes) break;
    socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
  if (!socket.canReadLine()) return answer;  // noAnswer
  QByteArray reply = socket.readLine(kMaxAnswerBytes + 1);
  // This reply is plain text, not JSON, so it is compared before parsing; otherwise it would end
  // up as noAnswer.
  if (reply == "refused\n") {
    answer.outcome = CommandAnswer::Outcome::refused;
    return answer;
  }
  const QJsonDocument document = QJsonDocument::fromJson(reply.trimmed());
  // Without a boolean "ok" the outcome keeps its initial value, noAnswer.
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
