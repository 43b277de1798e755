// karvoctl status [--json]: the helper daemon's own status (whether it runs the core, the core's
// pid, the daemon's build) over the engine's helper client. "status" needs no admission, so any
// user who may open the socket gets an answer.
//   text:   "core: running (pid N)" or "core: not running", "last error: ..." when there is one,
//           "block: on" while the daemon blocks every connection outside the tunnel (else
//           "block: off"), "helper build: B"
//   --json: {"reachable": true, "running": bool, "pid": int, "build": text, "error": text,
//           "blocking": bool} or
//           {"reachable": false, "error": text}; the exit status is 0 only when reachable.
// The daemon's texts (its error, its build, a parser's quote of a broken answer) are shown through
// terminal_text.h: control characters escaped, bytes that are not UTF-8 escaped or replaced.
// karvoctl status --app [--json] asks the running app instead (app_remote.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "helper_client.h"
#include "helper_paths.h"
#include "karvo_build_settings.h"
#include "socket_transport.h"
#include "terminal_text.h"

namespace karvoctl {

int appStatus(const std::vector<std::string>& args);

namespace {

// The client's text, with what a person can do when the socket is simply not there.
std::string explain(const std::exception& e, const std::string& socketPath) {
  const auto* helperError = dynamic_cast<const karvo::engine::HelperError*>(&e);
  if (helperError && helperError->kind() == karvo::engine::HelperError::Kind::notInstalled) {
    return std::string(e.what()) + " (no socket at " + socketPath +
           "; install the ostrel-helper package and start " +
           std::string(karvo::settings::helperDaemonLabel) + ".service)";
  }
  return e.what();
}

int status(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), "--app") != args.end()) {
    std::vector<std::string> rest;
    std::copy_if(args.begin(), args.end(), std::back_inserter(rest),
                 [](const std::string& a) { return a != "--app"; });
    return appStatus(rest);
  }
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "karvoctl status: unknown argument \"%s\"\n", a.c_str());
      return 2;
    }
  }
  const std::string socketPath = karvo::engine::helperSocketPath();
  karvo::engine::HelperClient client(std::make_shared<karvo::engine::SocketTransport>(
      socketPath, std::chrono::milliseconds(10000)));
  karvo::engine::HelperReply reply;
  try {
    reply = client.send({{"op", "status"}});
  } catch (const std::exception& e) {
    const std::string text = explain(e, socketPath);
    if (json) {
      std::printf("%s\n",
                  jsonForTerminal(nlohmann::ordered_json{{"reachable", false}, {"error", text}})
                      .c_str());
    } else {
      std::fprintf(stderr, "karvoctl status: %s\n", forTerminal(text).c_str());
    }
    return 1;
  }
  if (json) {
    nlohmann::ordered_json out = {{"reachable", true},
                                  {"running", reply.running},
                                  {"pid", reply.pid},
                                  {"build", reply.build},
                                  {"error", reply.error},
                                  {"blocking", reply.blocking}};
    std::printf("%s\n", jsonForTerminal(out).c_str());
    return 0;
  }
  if (reply.running) {
    std::printf("core: running (pid %lld)\n", static_cast<long long>(reply.pid));
  } else {
    std::printf("core: not running\n");
  }
  if (!reply.error.empty()) std::printf("last error: %s\n", forTerminal(reply.error).c_str());
  std::printf("block: %s\n", reply.blocking ? "on" : "off");
  std::printf("helper build: %s\n",
              reply.build.empty() ? "unknown" : forTerminal(reply.build).c_str());
  return 0;
}

KARVOCTL_COMMAND("status", "[--app] [--json]",
                 "Show the helper daemon's status, or with --app the running KARVO's tunnel",
                 status);

}  // namespace
}  // namespace karvoctl
