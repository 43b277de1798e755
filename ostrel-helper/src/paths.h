// The daemon's fixed paths. The installed daemon uses the system locations; the test build
// (ostrel-helper-dev ROOT) places every one of them under ROOT.
#pragma once

#include <string>

namespace ostrel {

struct Paths {
  std::string socket;      // ROOT/run/ostrel-helper.sock
  std::string stagingDir;  // ROOT/var/lib/ostrel
  std::string legacyCore;  // ROOT/var/lib/ostrel/sing-box
  std::string configDir;   // ROOT/var/lib/ostrel/configs
  std::string coreRecord;  // ROOT/var/lib/ostrel/core.pid: the running core's identity
  std::string coreLog;     // ROOT/var/log/ostrel/sing-box.log
  // ROOT/var/lib/ostrel/rule-sets: the compiled direct-range rule sets the policy admits.
  std::string ruleSetDir;
  // ROOT/run/ostrel-helper.block: the block of traffic outside the tunnel is wanted. Under the
  // run folder, so that a reboot forgets it with the tables themselves.
  std::string blockRecord;
  std::string legacyJobFile;     // ROOT/etc/systemd/system/LABEL.service
  std::string legacyExecutable;  // ROOT/usr/libexec/LABEL
  // The shipped core "beside the daemon": empty for the installed daemon (it is found next to the
  // daemon's own executable); ROOT/libexec for the test build.
  std::string shippedCoreDir;
  // Test build only: ROOT/etc/trusted-client.json describes the trusted client in place of the
  // installed app's executable and app info file. Empty for the installed daemon.
  std::string trustedClientFile;

  // Paths of the installed daemon (root = "") or of the test build under `root`.
  static Paths under(const std::string& root);
};

}  // namespace ostrel
