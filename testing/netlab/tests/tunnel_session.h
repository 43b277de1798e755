// One tunnel session in a lab: ostrel-helper-dev running in the lab's client namespace on a test
// root staged by testing/helper-root with the real core (signed like a shipped core), the calling
// program as its trusted client, and a profile built from the lab catalog by the app's profile
// builder, written where the daemon admits it (a folder in this user's home).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "lab.h"

namespace netlab {

struct DaemonAnswer {
  bool ok = false;
  bool running = false;
  long long pid = 0;
  std::string error;
  bool blocking = false;  // status: the daemon's block of traffic outside the tunnel is in place
  std::string raw;        // the answer line, or what went wrong when there was none
};

class TunnelSession {
 public:
  // Throws LabError when a step fails. `logLevel`, when given, replaces the profile's core log
  // level (for tests that need the core's connection lines).
  TunnelSession(const Lab& lab, const std::string& core, const std::string& logLevel = {});
  // Ends the daemon (SIGTERM, which stops its core), then removes the root and the profile.
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  [[nodiscard]] const std::string& secret() const { return secret_; }
  // The daemon's test root (ostrel-helper-dev ROOT).
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const std::string& profilePath() const { return profilePath_; }
  // Replaces the profile the next start sends (benchmarks compare configurations this way).
  void setProfile(const std::string& text) const;
  [[nodiscard]] pid_t daemonPid() const { return daemon_; }
  // The core's log and the daemon's log, for failure messages.
  [[nodiscard]] std::string logs() const;
  // The core's log file as it is now.
  [[nodiscard]] std::string coreLog() const;

  // One request line over the daemon's socket; the decoded answer.
  [[nodiscard]] DaemonAnswer request(const std::string& line,
                                     std::chrono::milliseconds timeout = 15s) const;
  // `block` is the request's "block" member ("on", "off"; empty leaves it out: the default).
  [[nodiscard]] DaemonAnswer start(const std::string& selected,
                                   const std::string& block = {}) const;
  // `block`: "keep" or "drop"; empty leaves it out (the user's stop).
  [[nodiscard]] DaemonAnswer stop(const std::string& block = {}) const;
  [[nodiscard]] DaemonAnswer status() const;

  // Kills the daemon at once (SIGKILL: no chance to stop its core or tidy up) and waits for it.
  void killDaemon();
  // Starts the daemon again on the same root, as the service manager does; waits until it answers.
  void restartDaemon();

 private:
  const Lab& lab_;
  std::string root_;
  std::string profileDir_;
  std::string profilePath_;
  std::string secret_;
  pid_t daemon_ = -1;

  void _startDaemon();
};

// The lab profile exactly as the app would build it (direct ranges on, no NAT64) for the daemon
// under `daemonRoot` (empty: the installed daemon), with the log level replaced when `logLevel`
// is given.
[[nodiscard]] std::string labProfileText(const std::string& secret, const std::string& daemonRoot,
                                         const std::string& logLevel = {});

}  // namespace netlab
