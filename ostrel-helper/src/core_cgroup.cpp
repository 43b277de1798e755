// The core's control group; see core_cgroup.h.
#include "core_cgroup.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "os_error.h"

namespace ostrel {

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// Where the cgroup2 file system is mounted, or empty (/proc/self/mountinfo: the mount point is
// the fifth field, the file system type follows the " - " separator).
std::string cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    // The one under /sys/fs/cgroup is the one nftables resolves names in.
    if (field == kCgroupRoot || field.rfind(std::string(kCgroupRoot) + "/", 0) == 0) return field;
    if (found.empty()) found = field;
  }
  return found;
}

// The daemon's own group in the cgroup2 hierarchy ("/system.slice/x.service"), from the "0::"
// line of /proc/self/cgroup; "/" when it cannot be read.
std::string ownGroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "/";
}

// Names made only of these reach nftables inside double quotes unchanged; anything else (quotes,
// blanks, systemd's \x escapes) is not used.
bool plainGroupPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find("//") != std::string_view::npos) {
    return false;
  }
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '-' || c == '_' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos;
}

// The folder the core's group goes in, and its hierarchy path ("" for the root).
struct Parent {
  std::string mount;
  std::string group;  // "" or "/a/b"
};

Result<Parent> parentGroup() {
  Parent p;
  p.mount = cgroup2Mount();
  if (p.mount.empty()) return Error("no cgroup2 file system is mounted");
  if (p.mount != kCgroupRoot && p.mount.rfind(std::string(kCgroupRoot) + "/", 0) != 0) {
    return Error("the cgroup2 file system is at " + p.mount + ", not under /sys/fs/cgroup");
  }
  std::string own = ownGroup();
  if (own != "/" && plainGroupPath(own)) p.group = own;
  return p;
}

}  // namespace

Result<CoreCgroup> prepareCoreCgroup(const std::string& name) {
  Result<Parent> parent = parentGroup();
  if (!parent) return parent.error();
  const Parent& p = parent.value();
  CoreCgroup g;
  const std::string group = p.group + "/" + name;
  g.dir = p.mount + group;
  g.procsFile = g.dir + "/cgroup.procs";
  // Relative to /sys/fs/cgroup, without the leading slash.
  std::string relative = p.mount.substr(kCgroupRoot.size()) + group;
  g.nftPath = relative.substr(1);
  for (char c : group) g.level += c == '/' ? 1 : 0;
  if (::mkdir(g.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return pathError("mkdir", g.dir, errno);
  }
  struct stat st {};
  if (::stat(g.procsFile.c_str(), &st) != 0) return pathError("stat", g.procsFile, errno);
  return g;
}

void removeCoreCgroup(const std::string& name) {
  Result<Parent> parent = parentGroup();
  if (!parent) return;
  (void)::rmdir((parent.value().mount + parent.value().group + "/" + name).c_str());
}

void removeStaleCoreCgroups(const std::string& prefix) {
  Result<Parent> parent = parentGroup();
  if (!parent) return;
  const std::string dir = parent.value().mount + parent.value().group;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(entry.c_str() + prefix.size(), &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    (void)::rmdir((dir + "/" + entry).c_str());  // fails, harmlessly, while a process is inside
  }
  ::closedir(d);
}

}  // namespace ostrel
