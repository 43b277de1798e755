// Opening a peer's file with the peer's rights; see user_file.h.
#include "user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "log.h"
#include "os_error.h"
#include "unique_fd.h"

namespace ostrel {

namespace {

static_assert(sizeof(gid_t) == sizeof(uint32_t));

// The calling thread's filesystem user, group and supplementary groups switched to the peer's for
// the life of the object. Raw system calls on purpose: the C library's setgroups() and set*id()
// change every thread of the process, which would lend the peer's rights to (or take root's from)
// every other connection for a moment. The filesystem ids leave the real and effective ids alone,
// so the thread can always switch back.
class PeerFsRights {
 public:
  explicit PeerFsRights(const Peer& peer) {
    const long n = ::syscall(SYS_getgroups, 0, nullptr);
    if (n < 0) {
      err_ = errno;
      return;
    }
    savedGroups_.resize(static_cast<size_t>(n));
    if (::syscall(SYS_getgroups, n, savedGroups_.data()) != n) {
      err_ = errno != 0 ? errno : EAGAIN;
      return;
    }
    savedGid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
    switched_ = true;  // from here on the destructor restores whatever was changed
    std::vector<gid_t> groups(peer.groups.begin(), peer.groups.end());
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
      err_ = errno;
      return;
    }
    // setfsuid/setfsgid report no error; the id read back afterwards tells.
    ::syscall(SYS_setfsgid, peer.gid);
    ::syscall(SYS_setfsuid, peer.uid);
    if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != peer.gid ||
        static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != peer.uid) {
      err_ = EPERM;
    }
  }

  ~PeerFsRights() {
    if (!switched_) return;
    // The filesystem user first: back at 0 it brings the file capabilities back, after which
    // the group and the groups are root's own again.
    ::syscall(SYS_setfsuid, 0);
    ::syscall(SYS_setfsgid, savedGid_);
    const bool groupsBack = ::syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data()) == 0;
    if (!groupsBack || ::syscall(SYS_setfsuid, -1) != 0 ||
        static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != savedGid_) {
      // A serving thread left with a user's rights (or a user's groups) must not go on.
      logLine("cannot give up a peer's filesystem rights; aborting");
      std::abort();
    }
  }

  PeerFsRights(const PeerFsRights&) = delete;
  PeerFsRights& operator=(const PeerFsRights&) = delete;

  // 0 when the thread now has the peer's rights, else the errno of the failed step.
  [[nodiscard]] int error() const { return err_; }

 private:
  std::vector<gid_t> savedGroups_;
  gid_t savedGid_ = 0;
  bool switched_ = false;
  int err_ = 0;
};

// realpath(3) with the failure as "lstat PATH: reason".
Result<std::string> resolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return pathError("lstat", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Where the open `fd` really is, read from the kernel rather than from the path it was opened by.
Result<std::string> locationOf(int fd) {
  const std::string link = "/proc/thread-self/fd/" + std::to_string(fd);
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return pathError("readlink", link, errno);
  if (static_cast<size_t>(n) >= out.size()) return pathError("readlink", link, ENAMETOOLONG);
  out.resize(static_cast<size_t>(n));
  return out;
}

Error notRegular(const std::string& path, int err) {
  return Error::wrap("config path must be a regular file", pathError("open", path, err));
}

}  // namespace

bool isCleanAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  if (path == "/") return true;
  size_t i = 1;
  while (true) {
    size_t slash = path.find('/', i);
    std::string_view element(path.data() + i,
                             (slash == std::string::npos ? path.size() : slash) - i);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string::npos) return true;
    i = slash + 1;
  }
}

Result<std::string> readPeerConfig(const std::string& configPath, const Peer& peer) {
  if (!isCleanAbsolutePath(configPath)) return Error("config path must be absolute and clean");
  if (peer.home.empty()) return Error("config path has no owning home directory");

  PeerFsRights rights(peer);
  if (rights.error() != 0) {
    return Error::wrap("config path", Error("take the rights of uid " + std::to_string(peer.uid) +
                                            ": " + errnoText(rights.error())));
  }

  // The home is cleaned like any path before its links are resolved; realpath does both.
  Result<std::string> home = resolveLinks(peer.home);
  if (!home) return Error::wrap("resolve home directory", home.error());

  const size_t slash = configPath.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : configPath.substr(0, slash);
  const std::string base = configPath.substr(slash + 1);

  // The folder is opened once, following links as the peer would; from then on only its
  // descriptor is used, so a folder swapped for a link afterwards changes nothing. What a peer
  // cannot reach fails here with its own reason, whatever lies behind it.
  UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_CLOEXEC));
  if (!dirFd.valid()) {
    return Error::wrap("config path must be a regular file", pathError("lstat", dir, errno));
  }
  Result<std::string> where = locationOf(dirFd.get());
  if (!where) return Error::wrap("config path", where.error());
  const std::string joined = (where.value() == "/" ? std::string() : where.value()) + "/" + base;
  const std::string homePrefix = home.value() + "/";
  if (joined.compare(0, homePrefix.size(), homePrefix) != 0) {
    return Error("config path must be inside " + home.value());
  }

  // O_PATH opens nothing for reading (a FIFO or device is not touched); O_NOFOLLOW makes a link
  // in the last element the link itself, refused below as an open would refuse it.
  UniqueFd pathFd(::openat(dirFd.get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!pathFd.valid()) return notRegular(joined, errno);
  struct stat st {};
  if (::fstat(pathFd.get(), &st) != 0) {
    return Error::wrap("config path", pathError("stat", joined, errno));
  }
  if (S_ISLNK(st.st_mode)) return notRegular(joined, ELOOP);
  if (!S_ISREG(st.st_mode)) return Error("config path must be a regular file");
  if (st.st_uid != peer.uid) {
    return Error("config file must be owned by uid " + std::to_string(peer.uid));
  }
  if (st.st_size > kMaxConfigSize) return Error("config file is too large");

  // The same file opened for reading through its descriptor, with the peer's permission check.
  // O_NONBLOCK stays as a second guard: nothing here may ever wait on a special file.
  const std::string self = "/proc/thread-self/fd/" + std::to_string(pathFd.get());
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return notRegular(joined, errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return Error::wrap("config path", pathError("stat", joined, errno));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Error("config path must be a regular file");
  }

  // Never more than the limit is read, even when the file grows after the check above.
  std::string content;
  content.resize(static_cast<size_t>(opened.st_size));
  size_t got = 0;
  while (got < static_cast<size_t>(kMaxConfigSize)) {
    if (got == content.size())
      content.resize(std::min<size_t>(content.size() + 65536, kMaxConfigSize));
    ssize_t r = ::read(fd.get(), content.data() + got, content.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::wrap("read config", pathError("read", joined, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  content.resize(got);
  if (got == static_cast<size_t>(kMaxConfigSize)) {
    // The file may have grown beyond the limit while it was read.
    if (::fstat(fd.get(), &opened) == 0 && opened.st_size > kMaxConfigSize) {
      return Error("config file is too large");
    }
  }
  return content;
}

}  // namespace ostrel
