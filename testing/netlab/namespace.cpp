// Network namespaces for the lab, driven with iproute2 ("ip netns ...", "ip -n ...") and setns().
#include "namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace netlab {
namespace {

// Runs iproute2 commands and manages named network namespaces with the sockets and processes
// inside them. Commands go through fork and a pipe in runCommand, and runChecked turns a nonzero
// status into LabError, so setup stops at the first failed step. Sockets and spawned programs
// enter a namespace by setns() in a helper thread or a forked child, so the calling thread stays
// where it was. The constructor's error path, the destructor and removeStale share destroy, which
// ignores failed commands.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The pointers lead into argv's own strings, so argv must outlive the result unchanged until exec.
// The closing null marks the end for exec.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string netnsPath(const std::string& name) {
  return "/run/netns/" + name;
}

// Signal 0 delivers nothing and only checks the target. EPERM means the process exists but belongs
// to another user, so it counts as alive.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string ipProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// Polls every 5 ms, and a timeout of 0 still checks once. A child ended by SIGKILL gives 128 + 9 =
// 137. Once a status has been collected, a second call for that pid returns -1, just like a
// timeout.
int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::vector<char*> args = argvPointers(argv);
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, std::strerror(errno)};
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(writeEnd.get(), 1);
    ::dup2(writeEnd.get(), 2);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would not report end of file after the
  // child has gone.
  writeEnd.reset();
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  // Output is drained before waiting for the child, because a child that fills the pipe blocks
  // until someone reads. The loop ends at end of file, on an error or at the deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  result.status = waitChild(pid, std::max(left, std::chrono::milliseconds(0)));
  if (result.status == -1) {
    ::kill(pid, SIGKILL);
    (void)waitChild(pid, 5s);
  }
  return result;
}

std::string runChecked(const std::vector<std::string>& argv) {
  CommandResult r = runCommand(argv);
  if (r.status != 0) {
    throw LabError(joined(argv) + " failed (status " + std::to_string(r.status) + "): " + r.output);
  }
  return r.output;
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
  runChecked({ipProgram(), "netns", "add", name_});
  // A throwing constructor does not run the destructor, so the new namespace has to be removed
  // here.
  try {
    ip({"link", "set", "lo", "up"});
  } catch (...) {
    destroy(name_);
    throw;
  }
}

Namespace::~Namespace() {
  destroy(name_);
}

std::string Namespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{ipProgram(), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChecked(argv);
}

UniqueFd Namespace::socket(int domain, int type, int protocol) const {
  UniqueFd result;
  int error = 0;
  // setns() moves only the calling thread, so a short-lived thread makes the socket and the
  // socket keeps its namespace for life.
  std::thread maker([&] {
    UniqueFd ns(::open(netnsPath(name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    result = UniqueFd(::socket(domain, type | SOCK_CLOEXEC, protocol));
    if (!result.valid()) error = errno;
  });
  maker.join();
  if (!result.valid()) {
    throw LabError("socket in namespace " + name_ + ": " + std::strerror(error));
  }
  return result;
}

std::vector<pid_t> Namespace::pids() const {
  CommandResult r = runCommand({ipProgram(), "netns", "pids", name_});
  std::vector<pid_t> out;
  std::istringstream in(r.output);
  long pid = 0;
  while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// argv[0] must be a path, since execve does not search PATH. Failures in the child show only as
// its exit status: 125 for setns, 126 for a lost parent, 127 for exec.
pid_t Namespace::spawn(const std::vector<std::string>& argv, const std::string& logPath,
                       int deathSignal, const std::vector<std::string>& env) const {
  UniqueFd ns(::open(netnsPath(name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns.valid()) throw LabError("open " + netnsPath(name_) + ": " + std::strerror(errno));
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log.valid()) throw LabError("open " + logPath + ": " + std::strerror(errno));
  std::vector<char*> args = argvPointers(argv);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its '=' so that only whole names match: PATH=/bin gives "PATH=", which an
    // added PATHEXT=x does not start with, so the inherited PATH stays.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& added : env) replaced = replaced || added.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp = argvPointers(environment);
  // Both pointer arrays are ready before fork, because the child of a multithreaded process must
  // not allocate: another thread may have held the heap lock.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw LabError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    // If the parent ended before prctl took effect, no death signal would come, so the child
    // checks and leaves by itself.
    if (::getppid() != parent) _exit(126);
    if (::setns(ns.get(), CLONE_NEWNET) != 0) _exit(125);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    // Signals the test runner blocks must not stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

void Namespace::destroy(const std::string& name) {
  std::vector<std::string> argv{ipProgram(), "netns", "pids", name};
  // A process may start another while we kill, so go round a few times.
  for (int round = 0; round < 5; ++round) {
    std::istringstream in(runCommand(argv).output);
    std::vector<pid_t> killed;
    long pid = 0;
    while (in >> pid) {
      // Pid 1 is left alone, and so is 0, which kill would take as this process's whole group.
      if (pid > 1 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
        killed.push_back(static_cast<pid_t>(pid));
      }
    }
    if (killed.empty()) break;
    // Reap those that are our own children; others are reaped by their parents or by init.
    for (int i = 0; i < 200; ++i) {
      for (pid_t p : killed) (void)::waitpid(p, nullptr, WNOHANG);
      // Any digit means a pid is still listed. One round pauses at most 200 times for 10 ms, about
      // 2 s plus the commands' own time.
      if (runCommand(argv).output.find_first_of("0123456789") == std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  (void)runCommand({ipProgram(), "netns", "delete", name});
}

void Namespace::removeStale(const std::string& prefix) {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix + "-", 0) != 0) continue;
    const std::string rest = name.substr(prefix.size() + 1);
    // For karvo-lab-4321-0-c and prefix karvo-lab, rest is "4321-0-c" and strtol stops at the dash
    // with 4321. Text without a leading number gives 0 and is skipped.
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid > 0 && !alive(static_cast<pid_t>(pid))) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) destroy(name);
}

}  // namespace netlab
