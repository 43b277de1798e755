// The core process runner; see process_runner.h.
#include "process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "log.h"
#include "os_error.h"
#include "policy/check_config.h"

extern char** environ;

namespace ostrel {

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(sig);
  }
}

// realpath(3) with the failure as "lstat PATH: reason".
Result<std::string> resolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return pathError("lstat", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

MaybeError writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    done += static_cast<size_t>(w);
  }
  return std::nullopt;
}

}  // namespace

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status -1";
}

bool isCleanAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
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

ProcessRunner::ProcessRunner(std::string binPath, std::string configDir, std::string logPath,
                             std::chrono::milliseconds stopGrace)
    : binPath_(std::move(binPath)),
      configDir_(std::move(configDir)),
      logPath_(std::move(logPath)),
      stopGrace_(stopGrace) {}

ProcessRunner::~ProcessRunner() {
  (void)stop();
}

RunningState ProcessRunner::running() {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) return {true, current_->pid, {}};
  return {false, 0, lastError_};
}

Result<std::string> ProcessRunner::copyConfig(const std::string& configPath, const Peer& peer) {
  if (!isCleanAbsolutePath(configPath)) return Error("config path must be absolute and clean");
  if (peer.home.empty()) return Error("config path has no owning home directory");

  // The home is cleaned like any path before its links are resolved; realpath does both.
  Result<std::string> home = resolveLinks(peer.home);
  if (!home) return Error::wrap("resolve home directory", home.error());

  const size_t slash = configPath.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : configPath.substr(0, slash);
  const std::string base = configPath.substr(slash + 1);
  Result<std::string> resolvedDir = resolveLinks(dir);
  if (!resolvedDir) return Error::wrap("config path must be a regular file", resolvedDir.error());
  const std::string joined =
      (resolvedDir.value() == "/" ? std::string() : resolvedDir.value()) + "/" + base;
  const std::string homePrefix = home.value() + "/";
  if (joined.compare(0, homePrefix.size(), homePrefix) != 0) {
    return Error("config path must be inside " + home.value());
  }

  // O_NONBLOCK: a FIFO or device placed at the path must not stall the daemon while it holds the
  // runner's lock; such a file is refused below as not regular. O_NOFOLLOW refuses a link in the
  // last element.
  int fd = ::open(joined.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Error::wrap("config path must be a regular file", pathError("open", joined, errno));
  }
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::wrap("config path", pathError("stat", joined, errno));
  if (!S_ISREG(st.st_mode)) return Error("config path must be a regular file");
  if (st.st_uid != peer.uid) {
    return Error("config file must be owned by uid " + std::to_string(peer.uid));
  }
  if (st.st_size > kMaxConfigSize) return Error("config file is too large");

  // Never more than the limit is read, even when the file grows after the check above.
  std::string content;
  content.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < static_cast<size_t>(kMaxConfigSize)) {
    if (got == content.size())
      content.resize(std::min<size_t>(content.size() + 65536, kMaxConfigSize));
    ssize_t r = ::read(fd, content.data() + got, content.size() - got);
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
    if (::fstat(fd, &st) == 0 && st.st_size > kMaxConfigSize) {
      return Error("config file is too large");
    }
  }

  if (MaybeError e = checkConfig(content)) return *e;

  if (MaybeError e = makeDirectories(configDir_, 0700)) return Error::wrap("create config dir", *e);
  const std::string staged = configDir_ + "/config.json";
  int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return Error::wrap("copy config", pathError("open", staged, errno));
  MaybeError writeError = writeAll(out, content);
  if (::close(out) != 0 && !writeError) writeError = Error(errnoText(errno));
  if (writeError) {
    return Error::wrap("copy config", Error("write " + staged + ": " + writeError->message()));
  }
  return staged;
}

Result<int> ProcessRunner::openLog() {
  const size_t slash = logPath_.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : logPath_.substr(0, slash));
  if (MaybeError e = makeDirectories(dir, 0750)) return Error::wrap("create log dir", *e);
  if (::chmod(dir.c_str(), 0750) != 0) {
    return Error::wrap("secure log dir", pathError("chmod", dir, errno));
  }
  struct stat st {};
  if (::stat(logPath_.c_str(), &st) == 0 && st.st_size > kMaxCoreLogSize) {
    int rc;
    do {
      rc = ::truncate(logPath_.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::wrap("truncate log", pathError("truncate", logPath_, errno));
  }
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::wrap("open log", pathError("open", logPath_, errno));
  return fd;
}

MaybeError ProcessRunner::start(const std::string& configPath, const std::string& selected,
                                const Peer& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) return Error("already running");
  if (binPath_.empty()) return Error("sing-box is not installed: reinstall KARVO");
  Result<std::string> staged = copyConfig(configPath, peer);
  if (!staged) return staged.error();
  Result<int> log = openLog();
  if (!log) return log.error();
  const int logFd = log.value();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, configDir_.c_str());
  // A process group of its own (so that a stop reaches everything it started), no blocked
  // signals and default dispositions: the daemon blocks SIGTERM/SIGINT for its signal thread
  // and ignores SIGPIPE, and neither may be inherited by the core.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {binPath_, "run", "-c", staged.value()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binPath_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(logFd);
    return Error::wrap("start sing-box", pathError("fork/exec", binPath_, rc));
  }
  logLine("started sing-box pid " + std::to_string(pid) + ", selected " + quoted(selected));
  auto child = std::make_shared<Child>();
  child->pid = pid;
  current_ = child;
  lastError_.clear();
  std::thread([this, child, logFd] { wait(child, logFd); }).detach();
  return std::nullopt;
}

void ProcessRunner::wait(std::shared_ptr<Child> child, int logFd) {
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(logFd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_ == child) {
      current_.reset();
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) lastError_ = exitText(status);
    }
  }
  // Nothing of the runner is touched after this point: Stop() (and the destructor) may return
  // as soon as the flag is seen.
  std::lock_guard<std::mutex> lock(child->m);
  child->exited = true;
  child->cv.notify_all();
}

MaybeError ProcessRunner::stop() {
  std::shared_ptr<Child> child;
  {
    std::lock_guard<std::mutex> lock(mu_);
    child = current_;
  }
  if (!child) return std::nullopt;
  ::kill(-child->pid, SIGTERM);  // a failure to deliver is ignored: the wait below decides
  {
    std::unique_lock<std::mutex> lock(child->m);
    if (!child->cv.wait_for(lock, stopGrace_, [&] { return child->exited; })) {
      ::kill(-child->pid, SIGKILL);
      child->cv.wait(lock, [&] { return child->exited; });
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  lastError_.clear();
  return std::nullopt;
}

}  // namespace ostrel
