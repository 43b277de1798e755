// Fixed daemon paths, for the installed daemon or under a test root.
#include "paths.h"

#include <ostrel_build_settings.h>

#include "policy/check_config.h"

namespace ostrel {

Paths Paths::under(const std::string& root) {
  const std::string legacyLabel(settings::legacyDaemonLabel);
  Paths p;
  p.socket = root + "/run/ostrel-helper.sock";
  p.stagingDir = root + "/var/lib/ostrel";
  // This and the next two paths build on stagingDir, which must be set first: root "/tmp/t" gives
  // "/tmp/t/var/lib/ostrel/sing-box", an empty root "/var/lib/ostrel/sing-box".
  p.legacyCore = p.stagingDir + "/sing-box";
  p.configDir = p.stagingDir + "/configs";
  p.coreRecord = p.stagingDir + "/core.pid";
  // installedStagedRuleSets uses the same constant for the paths checkConfig matches exactly, so
  // with an empty root both name the same folder.
  p.ruleSetDir = root + std::string(kStagedRuleSetDir);
  p.coreLog = root + "/var/log/ostrel/sing-box.log";
  p.blockRecord = root + "/run/ostrel-helper.block";
  p.legacyJobFile = root + "/etc/systemd/system/" + legacyLabel + ".service";
  p.legacyExecutable = root + "/usr/libexec/" + legacyLabel;
  if (!root.empty()) {
    p.shippedCoreDir = root + "/libexec";
    p.trustedClientFile = root + "/etc/trusted-client.json";
  }
  return p;
}

}  // namespace ostrel
