// The remote-control end of the single-instance socket: sends one command to the application the
// user runs and waits, bounded, for its answer. Used by karvoctl; blocking, no event loop needed.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <map>
#include <string>

namespace karvo::toolkit::services::remote {

struct CommandAnswer {
  enum class Outcome {
    answered,    // the application answered: ok, result or errorCode/errorMessage hold it
    notRunning,  // nobody listens on the socket
    noAnswer,    // connected, but no well-formed answer came in time
    refused,     // the listener took the line for a link it refuses (a build without commands)
    foreign,     // the listener runs as another user: nothing was sent, errorMessage says whose
  };
  Outcome outcome = Outcome::noAnswer;
  bool ok = false;
  QJsonValue result;
  QString errorCode;
  QString errorMessage;
};

// Sends {"command": command, "args": args} to the socket at `socketPath` and waits at most
// `timeoutMs` (the connect to the socket at most one second of it) for the answer. The socket's
// place comes from singleInstanceSocketPlace (single_instance_socket.h).
[[nodiscard]] CommandAnswer sendCommand(const QString& socketPath, const QString& command,
                                        const std::map<std::string, std::string>& args,
                                        int timeoutMs);

}  // namespace karvo::toolkit::services::remote
