// ostrel-helper: the privileged daemon as the service manager runs it. No options; every path is
// the system's.
#include <ostrel_build_settings.h>

#include "daemon.h"
#include "housekeeping.h"

int main() {
  ostrel::DaemonOptions options;
  options.bootout = ostrel::systemctlBootout;
  return ostrel::runDaemon(ostrel::Paths::under(""), options);
}
