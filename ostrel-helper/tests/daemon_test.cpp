// The daemon as a real process: ostrel-helper-dev ROOT with fake-sing-box as its core, driven over
// its socket by this test program (named as the trusted client unless a test says otherwise).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helper_support.h"

namespace ostrel {
namespace {

using namespace ostrel::testing;
using nlohmann::json;

// Compared as exact text, so key order counts too. Stop answers lack the build and blocking
// fields, and a status with a running core adds controlPort.
const std::string kStatusIdle = R"({"ok":true,"running":false,"pid":0,"error":"","build":"2027","blocking":false})";
const std::string kBadRequest = R"({"ok":false,"running":false,"pid":0,"error":"bad request"})";
const std::string kNotTheApp =
    R"({"ok":false,"running":false,"pid":0,"error":"client is not the KARVO app"})";

// Expects the answer of an idle daemon: running is false and pid is 0. Refusals made while a core
// runs carry its pid and are spelled out in the tests. dump() adds the quotes and escapes inner
// ones, so type "tor" becomes type \"tor\" in the expected line.
std::string refusal(const std::string& text) {
  return R"({"ok":false,"running":false,"pid":0,"error":)" + json(text).dump() + "}";
}

class DaemonTest : public ::testing::Test {
 protected:
  // No daemon is started here, because several tests first change the root (a stale socket, a
  // removed core) or pass their own environment.
  void SetUp() override {
    prepareRoot(root_.path());
    // The peer is this process's user; its home comes from the user database.
    home_ = std::make_unique<TempDir>(homeDirectory(), ".ostrel-daemon-test");
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void, so a helper that is
  // not ready is still returned. Tests hold it as a local, which destroys it before root_ and
  // home_.
  std::unique_ptr<HelperProcess> startHelper(std::vector<std::string> env = {}) {
    auto helper = std::make_unique<HelperProcess>(root_.path(), std::move(env));
    EXPECT_TRUE(helper->ready());
    return helper;
  }

  // The folder is made canonical because the daemon accepts only clean absolute paths and reports
  // them back in its errors. Each call takes a free port and rewrites the file, so a second call
  // with the same name replaces the first content.
  std::string configFile(const std::string& name = "config.json") {
    std::string path = std::filesystem::canonical(home_->path()).string() + "/" + name;
    writeFile(path, minimalConfig(freeLoopbackPort()), 0600);
    return path;
  }

  // Parses the answer, for checks where single fields matter and key order does not. An answer
  // that is not JSON throws and fails the test.
  static json status(const HelperProcess& helper) {
    return json::parse(request(helper.socketPath(), R"({"op":"status"})"));
  }

  TempDir root_;
  // Empty until SetUp() has run, so configFile() needs the fixture to be set up.
  std::unique_ptr<TempDir> home_;
};

// All cases share one connection, which shows that a bad line does not end it. Keys match in any
// letter case but op values do not; with a repeated key the last one wins, so "nope" followed by
// "status" answers as status. A bare null counts as a request without an op, hence "unknown op"
// and not "bad request".
TEST_F(DaemonTest, AnswersEveryLineOfOneConnectionInOrder) {
  auto helper = startHelper();
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {R"({"op":"status"})", kStatusIdle},
      {"", kBadRequest},
      {"null", refusal("unknown op")},
      {R"({"OP":"status"})", kStatusIdle},
      {R"({"op":"STATUS"})", refusal("unknown op")},
      {R"({"op":"status"} {})", kBadRequest},
      {R"(["status"])", kBadRequest},
      {R"({"op":1})", kBadRequest},
      {"{\"op\":\"status\"}\r", kStatusIdle},
      {R"({"op":"nope","op":"status","envelope":{"x":[1]},"path":"/p","other":null})", kStatusIdle},
      {R"({"op":"update"})", refusal("update is not supported here")},
      {R"({"op":"update","envelope":{"kid":"x"},"path":"/tmp/x"})",
       refusal("update is not supported here")},
      {R"({"op":"start"})", kBadRequest},
      {R"({"op":"start","config_path":""})", kBadRequest},
      {R"({"op":"stop"})", R"({"ok":true,"running":false,"pid":0,"error":""})"},
      {R"({"op":"stop","block":"keep"})", R"({"ok":true,"running":false,"pid":0,"error":""})"},
      {R"({"op":"stop","block":"maybe"})", kBadRequest},
      {R"({"op":"start","config_path":"/x","block":"maybe"})", kBadRequest},
  };
  SocketClient client(helper->socketPath());
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    // One line is sent and one answer read per case, so a surplus answer would shift every later
    // comparison and show up as a mismatch.
    ASSERT_TRUE(client.send(c.line + "\n"));
    EXPECT_EQ(client.readLine().value_or("<none>"), c.answer) << c.line;
  }
  // Two requests in one write get two answers, in order.
  ASSERT_TRUE(client.send("{\"op\":\"x\"}\n{\"op\":\"status\"}\n"));
  EXPECT_EQ(client.readLine().value_or("<none>"), refusal("unknown op"));
  EXPECT_EQ(client.readLine().value_or("<none>"), kStatusIdle);
}

TEST_F(DaemonTest, LineLengthLimit) {
  auto helper = startHelper();
  // Builds a status request of exactly `total` bytes: the head takes 22 and the closing quote and
  // brace 2, so 65535 gives 65511 filler characters. A total below 24 would wrap the unsigned
  // subtraction.
  auto padded = [](size_t total) {
    std::string head = R"({"op":"status","pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  {
    SocketClient client(helper->socketPath());
    // The largest line that is answered: 65535 bytes before the line feed. The next request
    // reaches the same length with 65534 bytes and a carriage return.
    ASSERT_TRUE(client.send(padded(65535) + "\n"));
    EXPECT_EQ(client.readLine().value_or("<none>"), kStatusIdle);
    ASSERT_TRUE(client.send(padded(65534) + "\r\n"));
    EXPECT_EQ(client.readLine().value_or("<none>"), kStatusIdle);
    ASSERT_TRUE(client.send(padded(65536) + "\n"));
    // One byte more gets no error answer, only a closed connection. closedByPeer() tells that
    // close apart from a daemon that merely stays silent.
    EXPECT_EQ(client.readLine(), std::nullopt);
    EXPECT_TRUE(client.closedByPeer());
  }
  {
    // A last line without its line feed is still answered when the client stops writing.
    SocketClient client(helper->socketPath());
    ASSERT_TRUE(client.send(R"({"op":"status"})"));
    client.shutdownWrite();
    EXPECT_EQ(client.readLine().value_or("<none>"), kStatusIdle);
  }
  // A new connection is still served after the overlong line cost its sender the connection.
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"status"})"), kStatusIdle);
}

TEST_F(DaemonTest, StartStatusStop) {
  auto helper = startHelper();
  const std::string config = configFile();
  json started = json::parse(request(helper->socketPath(), startRequest(config, "exit-a")));
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["running"], true);
  const int pid = started["pid"];
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(
      helper->waitForLog("started sing-box pid " + std::to_string(pid) + ", selected \"exit-a\""));
  // The daemon's copy under its root must match the peer's file byte for byte.
  EXPECT_EQ(readFile(root_.path() + "/var/lib/ostrel/configs/config.json"), readFile(config));

  // The status names the control port of the configuration the core runs with.
  const std::string controller =
      json::parse(readFile(config))["experimental"]["clash_api"]["external_controller"];
  const std::string port = controller.substr(controller.rfind(':') + 1);
  json st = status(*helper);
  EXPECT_EQ(st, json::parse(R"({"ok":true,"running":true,"pid":)" + std::to_string(pid) +
                            R"(,"error":"","build":"2027","blocking":false,"controlPort":)" +
                            port + "}"));
  // The second configuration is a valid one, so the running core is the only ground for refusal.
  EXPECT_EQ(request(helper->socketPath(), startRequest(configFile("other.json"))),
            R"({"ok":false,"running":true,"pid":)" + std::to_string(pid) +
                R"(,"error":"already running"})");
  // On an idle daemon this same line is a bad request; here the running core is reported before
  // the missing path is.
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"start"})"),
            R"({"ok":false,"running":true,"pid":)" + std::to_string(pid) +
                R"(,"error":"already running"})");

  EXPECT_EQ(request(helper->socketPath(), R"({"op":"stop"})"),
            R"({"ok":true,"running":false,"pid":0,"error":""})");
  // Checked without waiting: the stop answer may come only after the core process is gone.
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"status"})"), kStatusIdle);
}

TEST_F(DaemonTest, UnverifiedClientsGetOnlyStatus) {
  auto helper = startHelper();
  json started = json::parse(request(helper->socketPath(), startRequest(configFile())));
  ASSERT_EQ(started["ok"], true) << started.dump();

  // The trusted client is changed under a running daemon, which has to apply it to the next
  // request without a restart.
  setTrustedClient(root_.path(), "/bin/true");
  for (const char* line :
       {R"({"op":"start"})", R"({"op":"stop"})", R"({"op":"update","envelope":{}})"}) {
    // The bare start would otherwise be "already running", so the client check comes first. The
    // answer also says running false and pid 0 although a core is running.
    EXPECT_EQ(request(helper->socketPath(), line), kNotTheApp) << line;
  }
  EXPECT_TRUE(helper->waitForLog("start refused: "));
  EXPECT_TRUE(helper->waitForLog("stop refused: "));
  EXPECT_TRUE(helper->waitForLog("update refused: "));
  EXPECT_EQ(status(*helper)["running"], true);  // the refused stop left the core alone

  setTrustedClient(root_.path(), selfExecutable());
  // The stop succeeds once this program is trusted again.
  EXPECT_EQ(json::parse(request(helper->socketPath(), R"({"op":"stop"})"))["ok"], true);
}

TEST_F(DaemonTest, ConfigFileRefusalsAnswerWithoutBlocking) {
  auto helper = startHelper();
  const std::string home = std::filesystem::canonical(homeDirectory()).string();
  const std::string dir = std::filesystem::canonical(home_->path()).string();
  ::mkfifo((dir + "/fifo.json").c_str(), 0600);
  writeFile(dir + "/real.json", minimalConfig(9), 0600);
  ::symlink((dir + "/real.json").c_str(), (dir + "/link.json").c_str());
  writeFile(dir + "/foreign.json", "{}", 0600);
  // Giving the file to another user needs root, so this test has to run as root.
  ASSERT_EQ(::chown((dir + "/foreign.json").c_str(), 65534, 65534), 0);
  // 2 + 4194303 = 4194305 bytes, one more than the limit of 4 * 1024 * 1024 = 4194304.
  writeFile(dir + "/large.json", "{}" + std::string(4194303, ' '), 0600);
  TempDir outside("/tmp");
  writeFile(outside.path() + "/config.json", "{}", 0600);
  // Passes every check on the file itself and is refused for its content.
  writeFile(dir + "/tor.json", R"({"outbounds":[{"type":"tor"}]})", 0600);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir + "/fifo.json", "config path must be a regular file"},
      {dir + "/link.json", "config path must be a regular file: open " + dir +
                               "/link.json: too many levels of symbolic links"},
      {dir + "/foreign.json", "config file must be owned by uid " + std::to_string(getuid())},
      {dir + "/large.json", "config file is too large"},
      {outside.path() + "/config.json", "config path must be inside " + home},
      {dir + "/../x.json", "config path must be absolute and clean"},
      {dir + "/tor.json", R"(config rejected: outbound type "tor" is not allowed)"},
  };
  for (const Case& c : cases) {
    // The 5 s limit matters for the FIFO: opening it for reading would block, as nothing ever
    // writes to it.
    EXPECT_EQ(request(helper->socketPath(), startRequest(c.path), 5s), refusal(c.error)) << c.path;
  }
  EXPECT_EQ(status(*helper)["running"], false);
}

TEST_F(DaemonTest, AnswersEscapeMarkupAndLineSeparators) {
  auto helper = startHelper();
  const std::string dir = std::filesystem::canonical(home_->path()).string();
  // The file does not exist, so the error text repeats the path with its special characters. The
  // raw answer is searched because parsing it would turn the escapes back into the characters.
  std::string answer = request(helper->socketPath(), startRequest(dir + "/a<b>&c\u2028.json"));
  EXPECT_NE(answer.find("/a\\u003cb\\u003e\\u0026c\\u2028.json: no such file or directory"),
            std::string::npos)
      << answer;
}

TEST_F(DaemonTest, ACoreEndingByItselfIsReportedAndAStopKeepsTheText) {
  // The core starts properly and then exits at once with status 2, so the start itself is still
  // answered with ok.
  auto helper = startHelper({"FAKE_SING_BOX_EXIT_AFTER_MS=0", "FAKE_SING_BOX_EXIT_STATUS=2"});
  ASSERT_EQ(json::parse(request(helper->socketPath(), startRequest(configFile())))["ok"], true);
  ASSERT_TRUE(waitUntil([&] { return status(*helper)["running"] == false; }));
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"status"})"),
            R"({"ok":true,"running":false,"pid":0,"error":"exit status 2","build":"2027","blocking":false})");
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"stop"})"),
            R"({"ok":true,"running":false,"pid":0,"error":""})");
  // The stop answer has an empty error, yet the stored reason for the core's end is still there
  // for the next status.
  EXPECT_EQ(status(*helper)["error"], "exit status 2");
}

TEST_F(DaemonTest, SigtermStopsTheCoreRemovesTheSocketAndExitsZero) {
  auto helper = startHelper();
  json started = json::parse(request(helper->socketPath(), startRequest(configFile())));
  ASSERT_EQ(started["ok"], true) << started.dump();
  const int core = started["pid"];
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->waitExit(), 0);
  // The daemon has already exited here, so it must have ended its core before leaving.
  EXPECT_FALSE(processAlive(core));
  EXPECT_FALSE(std::filesystem::exists(helper->socketPath()));
}

TEST_F(DaemonTest, SigtermKillsACoreThatIgnoresItAfterThreeSeconds) {
  auto helper = startHelper({"FAKE_SING_BOX_IGNORE_SIGTERM=1"});
  json started = json::parse(request(helper->socketPath(), startRequest(configFile())));
  ASSERT_EQ(started["ok"], true) << started.dump();
  const int core = started["pid"];
  // Waits until the core logs its control API, so that the signal meets a core that is up; one
  // still starting might end on SIGTERM and miss the three-second minimum.
  ASSERT_TRUE(waitUntil([&] {
    return readFile(root_.path() + "/var/log/ostrel/sing-box.log").find("control API on") !=
           std::string::npos;
  }));
  // Taken before the signal, so the measured time covers the whole grace period. The 15 s given to
  // waitExit() leaves room beyond it.
  const auto before = std::chrono::steady_clock::now();
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->waitExit(15s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(processAlive(core));
  EXPECT_FALSE(std::filesystem::exists(helper->socketPath()));
}

TEST_F(DaemonTest, SocketIsGroupSharedAndAStaleOneIsReplaced) {
  // A plain file stands in the socket's place before the daemon starts, which has to remove it to
  // be able to bind.
  writeFile(root_.path() + "/run/ostrel-helper.sock", "stale", 0600);
  auto helper = startHelper();
  // The socket exists from its bind on; its owner and mode are set before the daemon says it
  // listens.
  EXPECT_TRUE(helper->waitForLog("karvo-helper listening on " + helper->socketPath()));
  struct stat st {};
  ASSERT_EQ(::lstat(helper->socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask includes the set-id and sticky bits, so none of these may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(DaemonTest, FatalStartUpSteps) {
  // A socket path that cannot be removed.
  std::filesystem::create_directories(root_.path() + "/run/ostrel-helper.sock/x");
  {
    HelperProcess helper(root_.path(), {}, false);
    EXPECT_EQ(helper.waitExit(), 1);
    EXPECT_NE(helper.log().find("remove stale socket: remove " + helper.socketPath() +
                                ": is a directory"),
              std::string::npos)
        << helper.log();
  }
  // With the folder gone there is no stale socket to remove, which is no error, so start-up gets
  // as far as bind and fails there.
  std::filesystem::remove_all(root_.path() + "/run");
  {
    HelperProcess helper(root_.path(), {}, false);
    EXPECT_EQ(helper.waitExit(), 1);
    EXPECT_NE(helper.log().find("listen on " + helper.socketPath() + ": listen unix " +
                                helper.socketPath() + ": bind: no such file or directory"),
              std::string::npos)
        << helper.log();
  }
  // Started without its root argument, the daemon exits with 2, distinct from the 1 of a failed
  // start-up step.
  pid_t pid = spawnProgram({helperDevPath()}, root_.path() + "/usage.log");
  EXPECT_EQ(waitForExit(pid, 10s), 2);
}

TEST_F(DaemonTest, WithoutACoreStartsFailAndStatusWorks) {
  // Removed before the daemon starts, which must log the lack of a core and go on serving instead
  // of exiting.
  std::filesystem::remove(root_.path() + "/libexec/sing-box");
  auto helper = startHelper();
  EXPECT_TRUE(helper->waitForLog("karvo-helper: no usable sing-box"));
  EXPECT_EQ(request(helper->socketPath(), R"({"op":"status"})"), kStatusIdle);
  EXPECT_EQ(request(helper->socketPath(), startRequest(configFile())),
            refusal("sing-box is not installed: reinstall KARVO"));
}

}  // namespace
}  // namespace ostrel
