// ostrel-helper-dev ROOT: the same daemon with every fixed path under the folder ROOT, for tests
// and the demo; never installed. It still requires root.
//
// Test build only, so that tests need not wait for the installed daemon's times:
//   OSTREL_HELPER_WATCH_INTERVAL_MS=N    the replacement watch (30 s)
//   OSTREL_HELPER_IDLE_LIMIT_MS=N        the idle limit of a connection (30 s)
//   OSTREL_HELPER_REFUSAL_WINDOW_MS=N    the window of the per-user refusal-line limit (10 s)
#include <ostrel_build_settings.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_cgroup.h"
#include "daemon.h"
#include "log.h"

namespace {

// Whether this process runs in a named network namespace (one that "ip netns add" made, as the
// network lab does): only there does the test daemon block traffic, never on the developer's
// machine itself.
bool inNamedNetworkNamespace() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return false;
  DIR* named = ::opendir("/run/netns");
  if (named == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(named)) {
    struct stat st {};
    const std::string path = std::string("/run/netns/") + e->d_name;
    if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && st.st_ino == own.st_ino &&
        st.st_dev == own.st_dev) {
      found = true;
      break;
    }
  }
  ::closedir(named);
  return found;
}

}  // namespace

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
  auto millisecondsFrom = [](const char* name, std::chrono::milliseconds& into) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) into = std::chrono::milliseconds(ms);
  };
  millisecondsFrom("OSTREL_HELPER_WATCH_INTERVAL_MS", options.watchInterval);
  millisecondsFrom("OSTREL_HELPER_IDLE_LIMIT_MS", options.limits.idleLimit);
  millisecondsFrom("OSTREL_HELPER_REFUSAL_WINDOW_MS", options.refusalWindow);
  // Test daemons run side by side: each core has a group of its own, and the groups of killed
  // ones are cleared away.
  options.coreCgroupName = "ostrel-core-" + std::to_string(::getpid());
  ostrel::removeStaleCoreCgroups("ostrel-core-");
  options.blockEnabled = inNamedNetworkNamespace();
  std::string root = argv[1];
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return ostrel::runDaemon(ostrel::Paths::under(root), options);
}
