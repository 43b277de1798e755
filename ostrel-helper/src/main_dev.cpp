// ostrel-helper-dev ROOT: the same daemon with every fixed path under the folder ROOT, for tests
// and the demo; never installed. It still requires root.
//
// OSTREL_HELPER_WATCH_INTERVAL_MS=N (test build only) shortens the replacement watch from its 30
// seconds, so that a test of the replacement exit need not wait that long.
#include <ostrel_build_settings.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon.h"
#include "log.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: ostrel-helper-dev ROOT\n", stderr);
    return 2;
  }
  ostrel::DaemonOptions options;
  // The test build never touches the system's service manager.
  options.bootout = [](const std::string& label) -> ostrel::MaybeError {
    ostrel::logLine("karvo-helper: test build, not stopping " + label);
    return std::nullopt;
  };
  if (const char* interval = std::getenv("OSTREL_HELPER_WATCH_INTERVAL_MS")) {
    char* end = nullptr;
    long ms = std::strtol(interval, &end, 10);
    if (end != interval && *end == '\0' && ms > 0) {
      options.watchInterval = std::chrono::milliseconds(ms);
    }
  }
  std::string root = argv[1];
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return ostrel::runDaemon(ostrel::Paths::under(root), options);
}
