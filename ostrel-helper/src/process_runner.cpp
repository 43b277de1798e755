// The core process runner; see process_runner.h.
#include "process_runner.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>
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

// How far a child got before it could not run the core (sent back over the close-on-exec pipe).
enum class SpawnStep : int { joinGroup = 1, prepare = 2, exec = 3 };
struct SpawnFailure {
  SpawnStep step;
  int error;
};

// Starts `args` (args[0] the executable) in a process group of its own, with no blocked signals
// and default dispositions (the daemon blocks SIGTERM/SIGINT for its signal loop and ignores
// SIGPIPE, and neither may reach the core), standard input from /dev/null, standard output and
// error to `logFd`, in `dir`, and first of all in the control group whose procs file is
// `procsFile` when one is given: the core's sockets must be its group's from the first one on.
// The child runs only async-signal-safe calls between fork and exec (the daemon has threads).
Result<pid_t> spawnCore(const std::vector<std::string>& args, int logFd, const std::string& dir,
                        const std::string& procsFile) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.valid()) return pathError("open", "/dev/null", errno);
  UniqueFd procs;
  if (!procsFile.empty()) {
    procs = UniqueFd(::open(procsFile.c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs.valid()) return pathError("join control group", procsFile, errno);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return pathError("fork/exec", args[0], errno);
  if (pid == 0) {
    auto fail = [&](SpawnStep step) {
      const SpawnFailure failure{step, errno};
      (void)!::write(reportWrite.get(), &failure, sizeof failure);
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    if (procs.valid() && ::write(procs.get(), "0", 1) != 1) fail(SpawnStep::joinGroup);
    if (::setpgid(0, 0) != 0 || ::dup2(devNull.get(), STDIN_FILENO) < 0 ||
        ::dup2(logFd, STDOUT_FILENO) < 0 || ::dup2(logFd, STDERR_FILENO) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      fail(SpawnStep::prepare);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environ);
    fail(SpawnStep::exec);
  }
  (void)reportWrite.reset();
  SpawnFailure failure{};
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // exec closed the pipe: running
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  switch (failure.step) {
    case SpawnStep::joinGroup:
      return pathError("join control group", procsFile, failure.error);
    case SpawnStep::prepare:
      return pathError("prepare", dir, failure.error);
    case SpawnStep::exec:
      break;
  }
  return pathError("fork/exec", args[0], failure.error);
}

}  // namespace

int controlPortOf(std::string_view admitted) {
  const nlohmann::json document =
      nlohmann::json::parse(admitted.begin(), admitted.end(), nullptr, false);
  if (!document.is_object()) return 0;
  const auto experimental = document.find("experimental");
  if (experimental == document.end() || !experimental->is_object()) return 0;
  const auto api = experimental->find("clash_api");
  if (api == experimental->end() || !api->is_object()) return 0;
  const auto controller = api->find("external_controller");
  if (controller == api->end() || !controller->is_string()) return 0;
  // The policy admitted it: HOST:PORT with a plain decimal port from 1 to 65535.
  const std::string text = controller->get<std::string>();
  const std::string port = text.substr(text.rfind(':') + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const int value = std::stoi(port);
  return value <= 65535 ? value : 0;
}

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
                             std::chrono::milliseconds stopGrace, std::string recordPath,
                             TrafficBlock* block)
    : binPath_(std::move(binPath)),
      configDir_(std::move(configDir)),
      logPath_(std::move(logPath)),
      stopGrace_(stopGrace),
      recordPath_(std::move(recordPath)),
      block_(block) {}

ProcessRunner::~ProcessRunner() {
  (void)stop(AfterStop::keepBlock);
}

RunningState ProcessRunner::running() {
  const bool blocking = block_ != nullptr && block_->holding();
  std::lock_guard<std::mutex> lock(mu_);
  if (current_) return {true, current_->pid, {}, blocking, controlPort_};
  return {false, 0, lastError_, blocking, 0};
}

MaybeError ProcessRunner::_applyBlock(const std::string& admitted, BlockMode mode) {
  if (block_ == nullptr) return std::nullopt;
  if (mode == BlockMode::off) {
    if (MaybeError e = block_->release()) {
      return Error::wrap("take down the block of connections outside the tunnel", *e);
    }
    return std::nullopt;
  }
  Result<TunnelSide> tunnel = tunnelSideOf(admitted);
  MaybeError e = tunnel ? block_->hold(tunnel.value()) : MaybeError(tunnel.error());
  if (e) return Error::wrap("block connections outside the tunnel", *e);
  return std::nullopt;
}

Result<std::string> ProcessRunner::admittedConfig(const std::string& configPath,
                                                  const Peer& peer) const {
  Result<std::string> content = readPeerConfig(configPath, peer);
  if (!content) return content.error();
  if (MaybeError e = checkConfig(content.value(), stagedRuleSets_)) return *e;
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
                                const Peer& peer, BlockMode block) {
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
  if (MaybeError e = checkConfig(content.value(), stagedRuleSets_)) return *e;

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
  // The block goes up before the core exists: there is no moment in which the tunnel is wanted,
  // the block is not there, and traffic could leave around it.
  if (MaybeError e = _applyBlock(content.value(), block)) return e;
  Result<int> log = openLog();
  if (!log) return log.error();
  const int logFd = log.value();

  // The identity of the file about to run, taken before the spawn: right after it the child may
  // not have replaced the daemon's image yet.
  struct stat bin {};
  const bool binKnown = ::stat(binPath_.c_str(), &bin) == 0;
  Result<pid_t> spawned = spawnCore({binPath_, "run", "-c", staged.value()}, logFd, configDir_,
                                    block_ != nullptr ? block_->coreProcsFile() : std::string());
  if (!spawned) {
    ::close(logFd);
    return Error::wrap("start sing-box", spawned.error());
  }
  const pid_t pid = spawned.value();
  logLine("started sing-box pid " + std::to_string(pid) + ", selected " + ostrel::quoted(selected));
  if (!recordPath_.empty()) recordCore(pid, binKnown ? &bin : nullptr);
  auto child = std::make_shared<Child>();
  child->pid = pid;
  current_ = child;
  lastError_.clear();
  controlPort_ = controlPortOf(content.value());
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

MaybeError ProcessRunner::stop(AfterStop after) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard<std::mutex> lock(mu_);
    child = current_;
  }
  if (child) _stopChild(child);
  // The block goes only once the core is gone: until then the core's own traffic is all that
  // leaves outside the tunnel.
  if (after == AfterStop::dropBlock && block_ != nullptr) {
    if (MaybeError e = block_->release()) {
      return Error::wrap("take down the block of connections outside the tunnel", *e);
    }
  }
  return std::nullopt;
}

void ProcessRunner::_stopChild(const std::shared_ptr<Child>& child) {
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
}

}  // namespace ostrel
