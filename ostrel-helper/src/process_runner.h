// The one proxy-core process the daemon runs as root: checks and stages the user's configuration
// file, starts the core in a process group of its own with its output appended to a bounded log,
// records how it ended, and stops it (SIGTERM to the group, SIGKILL after a grace time).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner.h"
#include "traffic_block.h"
#include "user_file.h"

namespace ostrel {

// A core log larger than this (bytes) is emptied before the next start.
inline constexpr off_t kMaxCoreLogSize = 5 * 1024 * 1024;

class ProcessRunner : public Runner {
 public:
  // `binPath` may be empty: every start then fails. `configDir` receives config.json; `logPath`
  // receives the core's output. `recordPath`, when not empty, holds the running core's identity
  // for as long as it runs (core_record.h). `block`, when given, is the block that starts and
  // stops drive (it outlives the runner); without one, starts run no block.
  ProcessRunner(std::string binPath, std::string configDir, std::string logPath,
                std::chrono::milliseconds stopGrace = std::chrono::seconds(3),
                std::string recordPath = {}, TrafficBlock* block = nullptr);
  // Stops a running core; the waiter of an ended core touches nothing of the runner after that.
  ~ProcessRunner() override;
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  RunningState running() override;
  bool busy() override { return busy_; }
  MaybeError start(const std::string& configPath, const std::string& selected, const Peer& peer,
                   BlockMode block = BlockMode::on) override;
  MaybeError stop(AfterStop after = AfterStop::dropBlock) override;

  // The local rule sets the policy admits from now on (the daemon's staged files; none by
  // default). Set before any request is served: requests read it without a lock.
  void admitRuleSets(std::vector<std::string> paths) { stagedRuleSets_ = std::move(paths); }

  // Checks the user's file (place, kind, owner, size), runs the policy over its content and
  // writes the admitted bytes to configDir/config.json; returns that path. start() does the same
  // in two steps: the reading and checking without the runner's lock, the staging under it.
  Result<std::string> copyConfig(const std::string& configPath, const Peer& peer);
  // Opens the core log for appending (emptied first when over kMaxCoreLogSize); returns the fd.
  Result<int> openLog();

 private:
  struct Child {
    pid_t pid = 0;
    std::mutex m;
    std::condition_variable cv;
    bool exited = false;  // set once the end is recorded
  };

  void wait(std::shared_ptr<Child> child, int logFd);
  // SIGTERM to the child's group, SIGKILL after the grace time; waits for its end.
  void _stopChild(const std::shared_ptr<Child>& child);
  // Sets up or takes down the block as a start asks, before the core runs.
  MaybeError _applyBlock(const std::string& admitted, BlockMode mode);
  // Writes the identity of the core just started (`bin` is its executable's status) to
  // recordPath_; a failure is only logged, the core runs regardless.
  void recordCore(pid_t pid, const struct stat* bin);
  // The admitted content of the peer's file (readPeerConfig, then the policy).
  Result<std::string> admittedConfig(const std::string& configPath, const Peer& peer) const;
  // Writes `content` to configDir/config.json through a temporary file and a rename, so that a
  // failed write (a full disk) leaves the previous file whole and no partial one; returns the
  // path.
  Result<std::string> stageConfig(const std::string& content);

  const std::string binPath_;
  const std::string configDir_;
  const std::string logPath_;
  const std::chrono::milliseconds stopGrace_;
  const std::string recordPath_;
  TrafficBlock* const block_;
  std::vector<std::string> stagedRuleSets_;

  std::mutex mu_;  // guards current_, lastError_ and controlPort_
  std::shared_ptr<Child> current_;
  std::string lastError_;
  int controlPort_ = 0;  // of the running core's configuration
  // A start holds mu_ while it stages the configuration and launches the core.
  std::atomic<bool> busy_{false};
};

// The port of experimental.clash_api.external_controller in an admitted configuration; 0 when it
// names none.
[[nodiscard]] int controlPortOf(std::string_view admitted);

// "exit status N" or "signal: NAME" (+ " (core dumped)") for a wait status.
std::string exitText(int waitStatus);

}  // namespace ostrel
