// Daemon start-up in its fixed order, the signal handling, and the three ways of leaving.
#include "daemon.h"

#include <malloc.h>
#include <ostrel_build_settings.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "admission_update.h"
#include "client_check.h"
#include "core_record.h"
#include "direct_rule_set.h"
#include "housekeeping.h"
#include "log.h"
#include "os_error.h"
#include "process_runner.h"
#include "service.h"
#include "traffic_block.h"

namespace ostrel {

namespace {

// How long a core gets between SIGTERM and SIGKILL, the orphan of a killed daemon included.
constexpr std::chrono::seconds kOrphanGrace{3};

// Leaving is done once, by whichever of the signal's stop, the replacement watch or a failed
// accept gets there first; the others wait here until the process ends.
std::mutex leaveMutex;
std::atomic<bool> leaving{false};

[[noreturn]] void leave(int listenFd, const std::string& socketPath, int status) {
  leaveMutex.lock();  // never released: the process ends below
  leaving = true;
  ::shutdown(listenFd, SHUT_RDWR);
  ::close(listenFd);
  ::unlink(socketPath.c_str());
  ::_exit(status);
}

Result<int> listenUnix(const std::string& path) {
  auto failure = [&](const char* call, int err) {
    return Error("listen unix " + path + ": " + call + ": " + errnoText(err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return failure("bind", EINVAL);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket", errno);
  // Set before listening, so that every accepted connection has it from its first byte on: the
  // kernel then passes each writer's credentials with the data and keeps writers apart.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int err = errno;
    ::close(fd);
    return failure("setsockopt", err);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return failure("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failure("listen", err);
  }
  return fd;
}

}  // namespace

int runDaemon(const Paths& paths, const DaemonOptions& options) {
  // The embedded update key is decoded before anything else: a build with a broken key does not
  // start at all.
  if (Result<UpdateKeys> keys = loadUpdateKeys(settings::updateKey); !keys) {
    logLine(keys.error().message());
    return 1;
  }

  // Lines carry their own UTC stamp (log.h); nothing to set up for the format.
  if (::geteuid() != 0) {
    logLine("ostrel-helper must run as root");
    return 1;
  }
  ::umask(077);

  // A block the user still wants is set up again before anything else: the core left behind is
  // stopped next, and from then on the block is the only way out until the app starts a core.
  auto ownedBlock = std::make_unique<TrafficBlock>(
      TrafficBlock::Options{paths.blockRecord, options.coreCgroupName, options.blockEnabled});
  if (std::string restored = ownedBlock->restore(); !restored.empty()) logLine(restored);

  // A core left running by a daemon that was killed (SIGKILL, a crash) is stopped first: the
  // service manager restarts the daemon, and a second core must never run beside the first.
  if (std::optional<std::string> orphan = stopRecordedCore(paths.coreRecord, kOrphanGrace)) {
    logLine(*orphan);
  }

  // Descriptors: as many as the service manager allows (each user is capped separately).
  // Allocator: few arenas, so that memory freed on a worker thread is reused by the next request
  // rather than kept in a pool per thread.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      logLine("karvo-helper: raise descriptor limit: " + errnoText(errno));
    }
  }
  ::mallopt(M_ARENA_MAX, 2);
  // Line buffers past 32 KiB are mapped and unmapped one by one, so that their memory goes back
  // to the system when the line is answered (a fixed threshold also stops glibc from raising it
  // after the first such buffer, which would keep them in the heap for good).
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024);

  // SIGTERM and SIGINT are read from a signalfd by the service's loop: blocked here before any
  // thread exists, so every thread inherits the mask. A vanished log reader or client must not kill
  // the daemon: SIGPIPE is ignored (the core gets default dispositions back).
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Result<std::string> self = executablePath();
  if (!self) {
    logLine("resolve own executable: " + self.error().message());
    return 1;
  }
  migrateLegacyDaemon(self.value(), paths.legacyJobFile, paths.legacyExecutable, options.bootout);

  std::string core;
  Result<std::string> resolved = resolveSingBox(self.value(), paths);
  if (resolved) {
    core = resolved.value();
  } else {
    logLine("karvo-helper: " + resolved.error().message());
  }

  // The direct ranges reach the core as rule sets compiled here, before the socket answers, so
  // that no start finds them missing; without them the policy admits no local rule set, and a
  // configuration holding the ranges inline still runs.
  std::vector<std::string> ruleSets;
  if (!core.empty()) {
    Result<std::vector<std::string>> staged = stageDirectRuleSets(core, paths.ruleSetDir);
    if (staged) {
      ruleSets = staged.value();
    } else {
      logLine("karvo-helper: direct-range rule sets not staged: " + staged.error().message());
    }
  }

  if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
    logLine("remove stale socket: " + pathError("remove", paths.socket, errno).message());
    return 1;
  }
  Result<int> listener = listenUnix(paths.socket);
  if (!listener) {
    logLine("listen on " + paths.socket + ": " + listener.error().message());
    return 1;
  }
  const int listenFd = listener.value();
  if (MaybeError e = secureSocket(paths.socket)) {
    logLine("secure socket: " + e->message());
    ::close(listenFd);
    ::unlink(paths.socket.c_str());
    return 1;
  }

  // These live until the process ends; the loop and the worker threads refer to them.
  auto* block = ownedBlock.release();
  auto* runner = new ProcessRunner(core, paths.configDir, paths.coreLog, kOrphanGrace,
                                   paths.coreRecord, block);
  runner->admitRuleSets(std::move(ruleSets));
  auto* verifier = new ClientVerifier(paths);
  auto* admission = new Admission{
      [](int fd) { return connectedPeer(fd); }, [](int fd, Peer& peer) { pinPeer(fd, peer); },
      [](Peer& peer) { return completePeer(peer); },
      [verifier](const Peer& peer) { return verifier->verifyClient(peer); }};

  // Signals, the replacement watch and the refusal summaries run on the service's loop: an idle
  // daemon has one thread.
  const std::string socketPath = paths.socket;
  const int signals = ::signalfd(-1, &quitSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    logLine("karvo-helper: signalfd: " + errnoText(errno));
    ::close(listenFd);
    ::unlink(paths.socket.c_str());
    return 1;
  }
  std::vector<ServiceWatch> watches;
  watches.push_back({signals, [signals, runner, block, listenFd, socketPath] {
                       signalfd_siginfo info{};
                       if (::read(signals, &info, sizeof info) != sizeof info) return;
                       // Later signals are not handled separately.
                       static std::atomic<bool> handled{false};
                       if (handled.exchange(true)) return;
                       // The stop may take the grace time: status keeps answering meanwhile.
                       // The block outlives the daemon while its record says the tunnel is
                       // wanted (a restart, an upgrade); the package's removal deletes the
                       // record first.
                       std::thread([runner, block, listenFd, socketPath] {
                         (void)runner->stop(AfterStop::keepBlock);
                         block->leave();
                         leave(listenFd, socketPath, 0);
                       }).detach();
                     }});

  auto* refusals = new RefusalLog(RefusalLog::kDefaultLines, options.refusalWindow);
  std::vector<ServiceTimer> timers;
  // The summary of a user's dropped lines comes once the window has ended, even when the user
  // has stopped sending.
  timers.push_back({options.refusalWindow, [refusals] { refusals->flushEnded(); }});
  if (std::function<bool()> replaced = replacementCheck(
          // A start in progress is not idle, and the loop must not wait for it.
          self.value(), [runner] { return !runner->busy() && !runner->running().running; },
          [listenFd, socketPath] { leave(listenFd, socketPath, 0); })) {
    timers.push_back({options.watchInterval, [replaced] { (void)replaced(); }});
  }

  logLine("karvo-helper listening on " + paths.socket);
  Error failure = serve(listenFd, *runner, *admission, options.limits, *refusals, std::move(timers),
                        std::move(watches));
  if (leaving) {
    // The listener was closed by a leaving thread, which ends the process.
    while (true) ::pause();
  }
  (void)runner->stop(AfterStop::keepBlock);
  block->leave();
  leaveMutex.lock();
  leaving = true;
  ::unlink(paths.socket.c_str());
  logLine("serve: " + failure.message());
  ::_exit(1);
}

}  // namespace ostrel
