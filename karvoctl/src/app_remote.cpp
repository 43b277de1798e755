// karvoctl connect [LOCATION] | disconnect | status --app: a remote control of the running KARVO
// over its per-user single-instance socket. The app stays the one owner of the tunnel; these
// commands only ask it to act and show what it answers, and fail with "KARVO is not running"
// when no app of this user listens, or with "not asking: ..." when the socket has no safe place
// or another user's process listens on it (then nothing is sent).
//   text:   "tunnel: STATE", "location: NAME (ID)" or "location: auto", "session: H:MM:SS",
//           "error: TEXT" when there is one
//   --json: {"running": true, "state": ..., "location": ..., "locationName": ...,
//           "sessionSeconds": N, "error": ...} or {"running": false, "error": TEXT}
// The exit status is 0 when the app answered and did what was asked, 1 otherwise, 2 for a usage
// error.
#include <QJsonObject>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "remote_command_client.h"
#include "remote_command_wire.h"
#include "single_instance_socket.h"
#include "terminal_text.h"

namespace karvoctl {

// Used by status_command.cpp for "status --app".
int appStatus(const std::vector<std::string>& args);

namespace {

namespace remote = karvo::toolkit::services::remote;

constexpr char kNotRunning[] = "KARVO is not running";
// A little beyond the app's own limit, so that its "timeout" answer arrives first.
constexpr int kWaitMs = remote::kCommandTimeoutMs + 5000;

nlohmann::ordered_json nullOrText(const QJsonValue& value) {
  return value.isString() ? nlohmann::ordered_json(value.toString().toStdString())
                          : nlohmann::ordered_json(nullptr);
}

std::string sessionText(long long seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

void printStatus(const QJsonObject& status, bool json) {
  if (json) {
    const nlohmann::ordered_json out = {
        {"running", true},
        {"state", status.value("state").toString().toStdString()},
        {"location", nullOrText(status.value("location"))},
        {"locationName", nullOrText(status.value("locationName"))},
        {"sessionSeconds", status.value("sessionSeconds").toInteger()},
        {"error", nullOrText(status.value("error"))}};
    std::printf("%s\n", jsonForTerminal(out).c_str());
    return;
  }
  std::printf("tunnel: %s\n", forTerminal(status.value("state").toString().toStdString()).c_str());
  const QJsonValue location = status.value("location");
  const QJsonValue name = status.value("locationName");
  if (name.isString()) {
    std::printf("location: %s (%s)\n", forTerminal(name.toString().toStdString()).c_str(),
                forTerminal(location.toString().toStdString()).c_str());
  } else if (location.isString()) {
    std::printf("location: %s\n", forTerminal(location.toString().toStdString()).c_str());
  } else {
    std::printf("location: none (no subscription)\n");
  }
  std::printf("session: %s\n", sessionText(status.value("sessionSeconds").toInteger()).c_str());
  if (status.value("error").isString()) {
    std::printf("error: %s\n", forTerminal(status.value("error").toString().toStdString()).c_str());
  }
}

// Sends the command and shows the answer; `name` is the command line's words for messages.
int run(const char* name, const QString& command, const std::map<std::string, std::string>& args,
        bool json) {
  const remote::SocketPlace place = remote::singleInstanceSocketPlace();
  remote::CommandAnswer answer;
  if (place.path.isEmpty()) {
    answer.outcome = remote::CommandAnswer::Outcome::foreign;
    answer.errorMessage = place.error;
  } else {
    answer = remote::sendCommand(place.path, command, args, kWaitMs);
  }
  std::string error;
  switch (answer.outcome) {
    case remote::CommandAnswer::Outcome::answered:
      if (answer.ok) {
        printStatus(answer.result.toObject(), json);
        return 0;
      }
      error = answer.errorMessage.toStdString();
      break;
    case remote::CommandAnswer::Outcome::notRunning:
      error = kNotRunning;
      break;
    case remote::CommandAnswer::Outcome::noAnswer:
      error = "KARVO did not answer";
      break;
    case remote::CommandAnswer::Outcome::refused:
      error = "the running KARVO takes no commands (an older version?)";
      break;
    case remote::CommandAnswer::Outcome::foreign:
      error = "not asking: " + answer.errorMessage.toStdString();
      break;
  }
  if (json) {
    const nlohmann::ordered_json out = {
        {"running", answer.outcome != remote::CommandAnswer::Outcome::notRunning &&
                        answer.outcome != remote::CommandAnswer::Outcome::foreign},
        {"error", error}};
    std::printf("%s\n", jsonForTerminal(out).c_str());
  } else {
    std::fprintf(stderr, "karvoctl %s: %s\n", name, forTerminal(error).c_str());
  }
  return 1;
}

// Splits off --json; anything else that starts with "-" is refused, the rest is positional.
bool parse(const char* name, const std::vector<std::string>& args, size_t maxPositional, bool& json,
           std::vector<std::string>& positional) {
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "karvoctl %s: unknown argument \"%s\"\n", name, a.c_str());
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() > maxPositional) {
    std::fprintf(stderr, "karvoctl %s: unexpected argument \"%s\"\n", name,
                 positional.back().c_str());
    return false;
  }
  return true;
}

int connectCommand(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> positional;
  if (!parse("connect", args, 1, json, positional)) return 2;
  std::map<std::string, std::string> commandArgs;
  if (!positional.empty()) commandArgs["location"] = positional.front();
  return run("connect", QStringLiteral("connect"), commandArgs, json);
}

int disconnectCommand(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> positional;
  if (!parse("disconnect", args, 0, json, positional)) return 2;
  return run("disconnect", QStringLiteral("disconnect"), {}, json);
}

KARVOCTL_COMMAND("connect", "[LOCATION] [--json]",
                 "Ask the running KARVO to connect, to LOCATION (id or name) when given",
                 connectCommand);
KARVOCTL_COMMAND("disconnect", "[--json]", "Ask the running KARVO to disconnect",
                 disconnectCommand);

}  // namespace

int appStatus(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> positional;
  if (!parse("status --app", args, 0, json, positional)) return 2;
  return run("status --app", QStringLiteral("status"), {}, json);
}

}  // namespace karvoctl
