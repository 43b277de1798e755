// Test helpers for daemon tests; see helper_support.h.
#include "helper_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// Builds a daemon's root directory, runs the daemon on it as a child process and talks to it over
// its Unix socket. prepareRoot() comes first, then a HelperProcess on that root, then a
// SocketClient or request() on its socket path. Waiting for processes, log text and readiness goes
// through waitUntil(), which polls up to a time limit. Most setup failures are recorded as test
// failures and do not throw, so a caller goes on and must check the result.
extern char** environ;

namespace ostrel::testing {

// A variable that is set and not empty wins over the path compiled in; the macro shares its name,
// but the quoted name is not expanded.
std::string binaryDir() {
  const char* env = std::getenv("KARVO_BINARY_DIR");
  return env && *env ? env : KARVO_BINARY_DIR;
}

std::string sourceDir() {
  const char* env = std::getenv("KARVO_SOURCE_DIR");
  return env && *env ? env : KARVO_SOURCE_DIR;
}

std::string helperDevPath() {
  return binaryDir() + "/ostrel-helper/ostrel-helper-dev";
}
std::string fakeSingBoxPath() {
  return binaryDir() + "/testing/fake-sing-box/fake-sing-box";
}

std::string selfExecutable() {
  return std::filesystem::canonical("/proc/self/exe").string();
}

// Asks the user database and not HOME, so a changed environment has no effect. A uid without an
// entry gets /root.
std::string homeDirectory() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "/root";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    // The last call counts a condition that became true after the check above. The condition is
    // therefore tested even with a timeout of zero.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(5ms);
  }
}

TempDir::TempDir(const std::string& parent, const std::string& prefix) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not report failures by throwing, which a destructor must
  // avoid.
  std::filesystem::remove_all(path_, ec);
}

// Returns the child's pid, or -1 after recording a failure. The caller has to reap the child, for
// instance with waitForExit(). argv must not be empty, and its first entry must be a path, because
// posix_spawn does not search PATH.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                   const std::vector<std::string>& env) {
  // The extra variables replace inherited ones of the same name.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    const std::string_view inherited(*e);
    const std::string_view name = inherited.substr(0, inherited.find('='));
    // The '=' right after the name makes the match exact: for PATH, the extra PATH=/x matches,
    // while PATHS=/x has an S at that place and leaves PATH inherited.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& extra) {
      return extra.size() > name.size() && extra.compare(0, name.size(), name) == 0 &&
             extra[name.size()] == '=';
    });
    if (!replaced) envStrings.emplace_back(inherited);
  }
  for (const std::string& e : env) envStrings.push_back(e);
  // These pointers refer into envStrings, which must not grow from here on, since a reallocation
  // would leave them dangling. The same holds for args and argp.
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appending keeps what an earlier program wrote to the same file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added, so stdout already points to the file when stderr becomes a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << args[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// Reaps the child, so a given pid can be waited for successfully only once. An end by signal is
// given as 128 plus its number, as in a shell: SIGTERM, 15, gives 143. The result is empty on
// timeout or when waitpid fails.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> result;
  waitUntil(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return r < 0;  // not our child (any more)
      },
      timeout);
  return result;
}

bool processAlive(pid_t pid) {
  // Every failure counts as ended, also a lack of permission, so the answer holds only for
  // processes this user may signal.
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0); it counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  // The program name stands in parentheses and may itself contain one, so the last is taken; the
  // state letter follows two places on. In "42 (a) b) Z" the last one is at index 8 and Z at 10.
  size_t close = all.rfind(')');
  // A stat line that is missing or too short counts as alive, since the signal check above
  // succeeded.
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

// A failed ASSERT returns from this function only, so the caller continues with a root that may be
// incomplete.
void prepareRoot(const std::string& root, const std::string& trustedClient,
                 const std::string& build) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   sourceDir() + "/testing/helper-root",
                                   root,
                                   "--core",
                                   fakeSingBoxPath(),
                                   "--build",
                                   build};
  if (!trustedClient.empty()) {
    argv.push_back("--trusted-client");
    argv.push_back(trustedClient);
  }
  // The output goes beside the root, which keeps it out of the tree being built.
  const std::string out = root + ".helper-root.log";
  pid_t pid = spawnProgram(argv, out);
  ASSERT_GT(pid, 0);
  std::optional<int> status = waitForExit(pid, 60s);
  std::string output = readFile(out);
  ::unlink(out.c_str());
  // The status is empty when the script ran out of time, and that does not equal 0 either.
  ASSERT_EQ(status, 0) << "helper-root failed: " << output;
}

void setTrustedClient(const std::string& root, const std::string& executable,
                      const std::string& build) {
  nlohmann::json d = {{"executable", executable},
                      {"identifier", "app.karvo.KARVO"},
                      {"team", "KARVOTEST1"},
                      {"build", build}};
  const std::string path = root + "/etc/trusted-client.json";
  writeFile(path + ".new", d.dump() + "\n", 0644);
  // A rename replaces the file in one step, so a daemon reading it meanwhile sees the old content
  // or the new, never half of one.
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again once the content is written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered, so the loop continues from where it stopped.
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(w, 0) << "write " << path;
    done += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// A file that cannot be opened reads as empty, which lets callers poll a log before it exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

HelperProcess::HelperProcess(std::string root, std::vector<std::string> env, bool waitForSocket)
    : root_(std::move(root)), logPath_(root_ + "/daemon.log") {
  pid_ = spawnProgram({helperDevPath(), root_}, logPath_, env);
  if (pid_ <= 0 || !waitForSocket) return;
  ready_ = waitUntil(
      [&] {
        // A daemon that has died ends the wait at once instead of using up the 15 seconds; the
        // second check below then turns that into not ready.
        if (!processAlive(pid_)) return true;
        SocketClient probe(socketPath());
        return probe.connected();
      },
      15s);
  ready_ = ready_ && processAlive(pid_);
  if (!ready_) ADD_FAILURE() << "ostrel-helper-dev did not start; its log:\n" << log();
}

HelperProcess::~HelperProcess() {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent.
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(6s)) {
    ::kill(pid_, SIGKILL);
    waitExit(5s);
  }
}

std::string HelperProcess::log() const {
  return readFile(logPath_);
}

bool HelperProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  // The whole log is read again on each try, so text written before the call is found too.
  return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

void HelperProcess::signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout) {
  // The status is kept because the system hands it out only once. A timeout is not kept, so the
  // wait can be repeated.
  if (!exitStatus_) exitStatus_ = waitForExit(pid_, timeout);
  return exitStatus_;
}

SocketClient::SocketClient(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address must also hold the closing zero byte, so a path that fills sun_path exactly is
  // already too long.
  if (socketPath.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SocketClient::~SocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool SocketClient::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the daemon has closed would raise SIGPIPE and
    // end the test program. The call blocks while the daemon does not read.
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void SocketClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Bytes after the first newline stay in pending_ for the next call: if "a\nb\n" arrives at once,
// the first call returns a and the second returns b without touching the socket.
std::optional<std::string> SocketClient::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // This comes after the search, so complete lines received before the close are still
    // delivered. A last piece without a newline is not returned.
    if (closed_ || fd_ < 0) return std::nullopt;
    // The time left is computed anew each round, so data trickling in cannot extend the timeout.
    // It is cut to whole milliseconds, and less than one counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      closed_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(r));
  }
}

// Opens a connection of its own for each call. An empty result stands for a failed connect, a
// failed send, a timeout or a close without an answer.
std::string request(const std::string& socketPath, std::string_view line,
                    std::chrono::milliseconds timeout) {
  SocketClient client(socketPath);
  if (!client.connected()) return "";
  std::string data(line);
  data.push_back('\n');
  if (!client.send(data)) return "";
  return client.readLine(timeout).value_or("");
}

std::string startRequest(const std::string& configPath, const std::string& selected) {
  nlohmann::json r = {{"op", "start"}, {"config_path", configPath}, {"selected", selected}};
  return r.dump();
}

std::string minimalConfig(int port, const std::string& secret) {
  // The ordered type writes the keys in the order given here, where the plain one would sort them.
  nlohmann::ordered_json c = {
      {"log", {{"level", "info"}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "karvo"}, {"outbounds", {"exit-a"}}},
        {{"type", "vless"}, {"tag", "exit-a"}, {"server", "127.0.0.1"}, {"server_port", 9}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", secret}}}}}};
  return c.dump();
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back. The socket is
  // closed before returning, because the caller's core has to bind the port itself.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ostrel::testing
