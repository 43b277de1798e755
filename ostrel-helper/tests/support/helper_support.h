// Helpers for daemon tests that run the real programs: a temporary test root prepared by
// testing/helper-root, a running ostrel-helper-dev ROOT with its log captured, and clients of its
// socket. Everything waits for events with deadlines; nothing sleeps blindly.
//
// Typical use:
//   ostrel::testing::TempDir dir;                       // removed at the end
//   ostrel::testing::prepareRoot(dir.path(), ostrel::testing::selfExecutable());
//   ostrel::testing::HelperProcess helper(dir.path());  // starts the daemon, waits for the socket
//   std::string answer = ostrel::testing::request(helper.socketPath(), R"({"op":"status"})");
//
// The test process itself is then the trusted client: requests it sends are verified. Name
// another executable (setTrustedClient) to be refused. The environment given to HelperProcess
// reaches the core too (the runner passes the daemon's environment on), so FAKE_SING_BOX_*
// switches can be set there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

using namespace std::chrono_literals;

// Build and source trees, and the programs the tests run.
std::string binaryDir();
std::string sourceDir();
std::string helperDevPath();    // <build>/ostrel-helper/ostrel-helper-dev
std::string fakeSingBoxPath();  // <build>/testing/fake-sing-box/fake-sing-box
std::string selfExecutable();   // this test program, links resolved
std::string homeDirectory();    // home of the current user from the user database

// Polls `done` every 5 ms until it holds or `timeout` has passed; returns its last value.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// A new directory (mode 0700) under `parent`, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp", const std::string& prefix = "ostrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs testing/helper-root on `root`: directories, the signed fake core, and (when
// `trustedClient` is non-empty) the trusted client description with bundle version `build`.
// Fails the current test when the tool fails.
void prepareRoot(const std::string& root, const std::string& trustedClient = selfExecutable(),
                 const std::string& build = "2027");

// Rewrites ROOT/etc/trusted-client.json to name `executable`; the daemon reads it per request.
void setTrustedClient(const std::string& root, const std::string& executable,
                      const std::string& build = "2027");

// Writes `content` to `path` with `mode`.
void writeFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::string& path);

// Runs a program with standard input from /dev/null and standard output and error to
// `outputFile`; returns its pid. `env` entries ("NAME=value") are added to this process's
// environment.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                   const std::vector<std::string>& env = {});
// Waits for the child's end; its exit status, 128 + the signal number, or nothing on timeout.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout);
bool processAlive(pid_t pid);

// A running ostrel-helper-dev ROOT. The constructor starts it and waits until its socket accepts
// connections (see ready()). The destructor sends SIGTERM (so that the daemon stops its core),
// then SIGKILL if it has not ended within 6 s.
class HelperProcess {
 public:
  explicit HelperProcess(std::string root, std::vector<std::string> env = {},
                         bool waitForSocket = true);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string socketPath() const { return root_ + "/run/ostrel-helper.sock"; }
  [[nodiscard]] const std::string& root() const { return root_; }
  // Everything the daemon wrote to standard error so far.
  [[nodiscard]] std::string log() const;
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  void signal(int sig) const;
  // Its exit status (see waitForExit); remembered once seen.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);

 private:
  std::string root_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<int> exitStatus_;
};

// One connection to a daemon socket.
class SocketClient {
 public:
  explicit SocketClient(const std::string& socketPath);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  void shutdownWrite();
  // The next answer line without its line feed; nothing on timeout or when the daemon closed
  // the connection first (see closedByPeer()).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  [[nodiscard]] bool closedByPeer() const { return closed_; }

 private:
  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// Connects, sends `line` and a line feed, returns the answer line ("" when none came).
std::string request(const std::string& socketPath, std::string_view line,
                    std::chrono::milliseconds timeout = 15s);

// {"op":"start","config_path":PATH} with PATH as a JSON string.
std::string startRequest(const std::string& configPath, const std::string& selected = "auto");

// An admitted configuration whose control API listens on 127.0.0.1:`port`.
std::string minimalConfig(int port, const std::string& secret = "test-secret");
// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

}  // namespace ostrel::testing
