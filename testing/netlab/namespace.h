// A network namespace made for one lab run: created under a unique name, entered only by the
// sockets and processes the lab asks for, and removed (with every process still inside it) when
// its owner goes away. Nothing here touches the host's own network.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace netlab {

using namespace std::chrono_literals;

// A lab that cannot be built or used; the text says which step failed and why.
class LabError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandResult {
  int status = -1;     // exit status, 128 + signal, or -1 when it did not end in time
  std::string output;  // standard output and standard error together
};

// Runs a program to its end (bounded by `timeout`, then killed) with its output collected.
[[nodiscard]] CommandResult runCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = 10s);
// The iproute2 program ("ip"), found in the usual system folders whatever PATH says.
[[nodiscard]] std::string ipProgram();

// runCommand that throws LabError naming the command when it does not exit with status 0.
std::string runChecked(const std::vector<std::string>& argv);

class Namespace {
 public:
  // "ip netns add NAME"; throws LabError.
  explicit Namespace(std::string name);
  // Ends every process inside (SIGKILL) and deletes the namespace.
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // `ip -n NAME ARGS...`, checked.
  std::string ip(const std::vector<std::string>& args) const;
  // A new socket that belongs to this namespace (made on a thread that entered it).
  [[nodiscard]] UniqueFd socket(int domain, int type, int protocol = 0) const;
  // Pids of the processes whose network namespace this is.
  [[nodiscard]] std::vector<pid_t> pids() const;
  // Starts `argv` inside the namespace with standard input from /dev/null, its output appended
  // to `logPath`, and this process's environment plus `env` ("NAME=value"). The process
  // receives `deathSignal` when the thread that started it ends, so a killed test leaves
  // nothing running behind.
  [[nodiscard]] pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath,
                            int deathSignal, const std::vector<std::string>& env) const;

  // Removes namespaces named PREFIX-PID-... whose PID is no longer alive (a run that was killed
  // before it could clean up), with any process left in them.
  static void removeStale(const std::string& prefix);
  // Kills every process in the namespace NAME and deletes it; errors are ignored.
  static void destroy(const std::string& name);

 private:
  std::string name_;
};

// Waits for `pid` (a child of this process) to end: its exit status, 128 + signal, or -1 when it
// has not ended within `timeout`.
[[nodiscard]] int waitChild(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace netlab
