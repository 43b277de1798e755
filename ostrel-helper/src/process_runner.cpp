// The core process runner; see process_runner.h.
#include "process_runner.h"

#include <fcntl.h>
#include <malloc.h>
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

#include "core_record.h"
#include "log.h"
#include "os_error.h"
#include "policy/check_config.h"
#include "unique_fd.h"

extern char** environ;

namespace ostrel {

namespace {

// Requests whose configuration reached this size give their memory back to the system afterwards.
constexpr size_t kTrimAfterBytes = 256 * 1024;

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

ProcessRunner::ProcessRunner(std::string binPath, std::string configDir, std::string logPath,
                             std::chrono::milliseconds stopGrace, std::string recordPath)
    : binPath_(std::move(binPath)),
      configDir_(std::move(configDir)),
      logPath_(std::move(logPath)),
      stopGrace_(stopGrace),
      recordPath_(std::move(recordPath)) {}

ProcessRunner::~ProcessRunner() {
  (void)stop();
}

RunningState ProcessRunner::running() {
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) return {true, current_->pid, {}};
  return {false, 0, lastError_};
}

Result<std::string> ProcessRunner::admittedConfig(const std::string& configPath, const Peer& peer) {
  Result<std::string> content = readPeerConfig(configPath, peer);
  if (!content) return content.error();
  if (MaybeError e = checkConfig(content.value())) return *e;
  return content;
}

Result<std::string> ProcessRunner::stageConfig(const std::string& content) {
  if (MaybeError e = makeDirectories(configDir_, 0700)) return Error::wrap("create config dir", *e);
  const std::string staged = configDir_ + "/config.json";
  const std::string temp = configDir_ + "/.config.json.new";
  // A leftover of an earlier failed run goes first. Whatever cannot be removed makes the open
  // below fail with its reason: O_EXCL and O_NOFOLLOW make sure the bytes land in a new file of
  // the daemon's own.
  (void)::unlink(temp.c_str());
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Error::wrap("copy config", pathError("open", temp, errno));
  MaybeError writeError = writeAll(out.get(), content);
  if (!writeError && ::fsync(out.get()) != 0) writeError = Error(errnoText(errno));
  if (const int err = out.reset(); err != 0 && !writeError) writeError = Error(errnoText(err));
  if (writeError) {
    ::unlink(temp.c_str());
    return Error::wrap("copy config", Error("write " + staged + ": " + writeError->message()));
  }
  if (::rename(temp.c_str(), staged.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::wrap("copy config", pathError("rename", staged, err));
  }
  return staged;
}

Result<std::string> ProcessRunner::copyConfig(const std::string& configPath, const Peer& peer) {
  Result<std::string> content = admittedConfig(configPath, peer);
  if (!content) return content.error();
  return stageConfig(content.value());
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
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_) return Error("already running");
    if (binPath_.empty()) return Error("sing-box is not installed: reinstall KARVO");
  }
  // Reading and judging up to 4 MiB takes a while; it runs without the lock so that status and
  // stop requests of others are not held up by it. The checks above run again under the lock.
  size_t readBytes = 0;
  struct GiveBack {
    const size_t& bytes;
    // A large request leaves its buffers in this thread's allocator pool; once they are freed
    // (everything below is destroyed before this), they go back to the system, or a spam of
    // large requests keeps hundreds of MiB resident.
    ~GiveBack() {
      if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
    }
  } giveBack{readBytes};
  Result<std::string> content = readPeerConfig(configPath, peer);
  if (!content) return content.error();
  readBytes = content.value().size();
  if (MaybeError e = checkConfig(content.value())) return *e;

  std::lock_guard<std::mutex> lock(mu_);
  // Staging writes and flushes a file: requests that would wait for the lock are sent to a
  // worker meanwhile (busy()), so the connections' loop is never held up by it.
  busy_ = true;
  struct Idle {
    std::atomic<bool>& busy;
    ~Idle() { busy = false; }
  } idle{busy_};
  if (current_) return Error("already running");
  Result<std::string> staged = stageConfig(content.value());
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
  // The identity of the file about to run, taken before the spawn: right after it the child may
  // not have replaced the daemon's image yet.
  struct stat bin {};
  const bool binKnown = ::stat(binPath_.c_str(), &bin) == 0;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binPath_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(logFd);
    return Error::wrap("start sing-box", pathError("fork/exec", binPath_, rc));
  }
  logLine("started sing-box pid " + std::to_string(pid) + ", selected " + quoted(selected));
  if (!recordPath_.empty()) recordCore(pid, binKnown ? &bin : nullptr);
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
      if (!recordPath_.empty()) removeCoreRecord(recordPath_);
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

void ProcessRunner::recordCore(pid_t pid, const struct stat* bin) {
  std::optional<CoreIdentity> live = processIdentity(pid);
  if (!live || bin == nullptr) {
    logLine("karvo-helper: cannot record sing-box pid " + std::to_string(pid));
    return;
  }
  live->device = static_cast<uint64_t>(bin->st_dev);
  live->inode = static_cast<uint64_t>(bin->st_ino);
  if (MaybeError e = writeCoreRecord(recordPath_, *live)) {
    logLine("karvo-helper: record sing-box: " + e->message());
  }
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
