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
// The daemon restarts about 2 s after it stops (the unit's RestartSec), so a refused connection or
// a missing socket while the daemon is installed is tried again for a few seconds before it is
// reported; what is reported then says whether the daemon is missing or only not running.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "helper_client.h"
#include "helper_paths.h"
#include "karvo_build_settings.h"
#include "socket_transport.h"
#include "terminal_text.h"

#ifndef KARVOCTL_HELPER_EXECUTABLE
#define KARVOCTL_HELPER_EXECUTABLE "/usr/libexec/ostrel/ostrel-helper"
#endif

namespace karvoctl {

int appStatus(const std::vector<std::string>& args);

namespace {

// Longest wait for a daemon that is installed but not answering: longer than its restart delay.
constexpr auto kRestartWait = std::chrono::seconds(5);
constexpr auto kRetryEvery = std::chrono::milliseconds(250);

enum class Down { no, notInstalled, notRunning };

// Whether the failure means no daemon answers, and which kind: the socket is missing and so is
// the daemon (not installed), or the daemon is installed but its socket is missing or refuses
// (stopped, or between a stop and its restart). The installed daemon is looked for only when the
// socket is the system's: a test socket elsewhere says nothing about this machine's packages.
Down whyDown(const std::exception& e, const std::string& socketPath) {
  const auto* helperError = dynamic_cast<const karvo::engine::HelperError*>(&e);
  if (helperError == nullptr) return Down::no;
  const bool systemSocket = socketPath == karvo::engine::kHelperSocketPath;
  struct stat st {};
  const bool installed = systemSocket && ::stat(KARVOCTL_HELPER_EXECUTABLE, &st) == 0;
  if (helperError->kind() == karvo::engine::HelperError::Kind::notInstalled) {
    return installed ? Down::notRunning : Down::notInstalled;
  }
  const std::string refused = std::string("connect: ") + std::strerror(ECONNREFUSED);
  const std::string text = e.what();
  if (helperError->kind() == karvo::engine::HelperError::Kind::io && text.size() >= refused.size() &&
      text.compare(text.size() - refused.size(), refused.size(), refused) == 0) {
    return Down::notRunning;
  }
  return Down::no;
}

// The client's text, with what a person can do when no daemon answers.
std::string explain(const std::exception& e, Down down, const std::string& socketPath) {
  const std::string unit = std::string(karvo::settings::helperDaemonLabel) + ".service";
  switch (down) {
    case Down::notInstalled:
      return std::string(e.what()) + " (no socket at " + socketPath +
             "; install the ostrel-helper package and start " + unit + ")";
    case Down::notRunning:
      return "the KARVO helper is installed but not running (" + socketPath +
             (std::string(e.what()).find("connect: ") != std::string::npos
                  ? " refuses connections"
                  : " is missing") +
             "; start it with \"sudo systemctl enable --now " + unit +
             "\", and see \"journalctl -u " + unit + "\" when it stops again)";
    case Down::no:
      break;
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
  const auto giveUpAt = std::chrono::steady_clock::now() + kRestartWait;
  while (true) {
    try {
      reply = client.send({{"op", "status"}});
      break;
    } catch (const std::exception& e) {
      const Down down = whyDown(e, socketPath);
      if (down == Down::notRunning && std::chrono::steady_clock::now() + kRetryEvery < giveUpAt) {
        std::this_thread::sleep_for(kRetryEvery);
        continue;
      }
      const std::string text = explain(e, down, socketPath);
      if (json) {
        std::printf("%s\n",
                    jsonForTerminal(nlohmann::ordered_json{{"reachable", false}, {"error", text}})
                        .c_str());
      } else {
        std::fprintf(stderr, "karvoctl status: %s\n", forTerminal(text).c_str());
      }
      return 1;
    }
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
