// The on-disk record of the running core and the stop of an orphaned one; see core_record.h.
#include "core_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>

#include "os_error.h"
#include "unique_fd.h"

namespace ostrel {

namespace {

// The longest record and the longest /proc/PID/stat line read.
constexpr size_t kMaxRead = 4096;
// How long a core that got SIGKILL may take to be gone before the daemon serves anyway.
constexpr std::chrono::seconds kKillWait{5};

std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string text(kMaxRead, '\0');
  size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  return text;
}

// Field 22 of /proc/PID/stat and the state letter; the command name (field 2) may hold spaces
// and parentheses, so the fields are counted from its last ')'.
bool readStat(pid_t pid, uint64_t& startTime, char& state) {
  std::optional<std::string> stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  // Fields after the name: 3 state ... 22 starttime.
  for (int index = 3; index <= 22; ++index) {
    if (!(rest >> field)) return false;
    if (index == 3) state = field.empty() ? '?' : field[0];
  }
  try {
    startTime = std::stoull(field);
  } catch (...) {
    return false;
  }
  return true;
}

// True while a process matching `identity` exists and is not a zombie.
bool stillRuns(const CoreIdentity& identity) {
  std::optional<CoreIdentity> now = processIdentity(identity.pid);
  return now && now->startTime == identity.startTime && now->device == identity.device &&
         now->inode == identity.inode;
}

bool waitGone(const CoreIdentity& identity, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (stillRuns(identity)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::optional<CoreIdentity> processIdentity(pid_t pid) {
  if (pid <= 1) return std::nullopt;
  CoreIdentity identity;
  identity.pid = pid;
  char state = '?';
  if (!readStat(pid, identity.startTime, state) || state == 'Z' || state == 'X') {
    return std::nullopt;
  }
  struct stat exe {};
  // stat follows the link to the file the process runs, even when its name was removed.
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return std::nullopt;
  identity.device = static_cast<uint64_t>(exe.st_dev);
  identity.inode = static_cast<uint64_t>(exe.st_ino);
  return identity;
}

MaybeError writeCoreRecord(const std::string& path, const CoreIdentity& identity) {
  return replaceFile(path, std::to_string(identity.pid) + " " + std::to_string(identity.startTime) +
                               " " + std::to_string(identity.device) + " " +
                               std::to_string(identity.inode) + "\n");
}

void removeCoreRecord(const std::string& path) {
  ::unlink(path.c_str());
}

std::optional<std::string> stopRecordedCore(const std::string& path,
                                            std::chrono::milliseconds grace) {
  std::optional<std::string> text = readSmallFile(path);
  if (!text) return std::nullopt;
  removeCoreRecord(path);
  CoreIdentity recorded;
  long long pid = 0;
  unsigned long long startTime = 0, device = 0, inode = 0;
  if (std::sscanf(text->c_str(), "%lld %llu %llu %llu", &pid, &startTime, &device, &inode) != 4 ||
      pid <= 1 || pid > INT32_MAX) {
    return "karvo-helper: ignored an unreadable core record";
  }
  recorded.pid = static_cast<pid_t>(pid);
  recorded.startTime = startTime;
  recorded.device = device;
  recorded.inode = inode;
  const std::string who = "orphaned sing-box pid " + std::to_string(pid);
  if (!stillRuns(recorded)) return "karvo-helper: " + who + " is gone";
  // The core leads a process group of its own; what it started goes with it. Should it have
  // left its group, only the process itself is signalled.
  const pid_t target = ::getpgid(recorded.pid) == recorded.pid ? -recorded.pid : recorded.pid;
  ::kill(target, SIGTERM);
  if (waitGone(recorded, grace)) return "karvo-helper: stopped " + who;
  if (stillRuns(recorded)) ::kill(target, SIGKILL);
  if (waitGone(recorded, kKillWait)) return "karvo-helper: killed " + who;
  return "karvo-helper: " + who + " did not end";
}

}  // namespace ostrel
