// karvoctl status [--json] against ostrel-helper-dev: the daemon's status without admission, and
// what a person reads when the helper is missing; against a stand-in daemon, that what it says
// never acts on the terminal nor stops karvoctl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper_support.h"
#include "karvo_build_settings.h"

namespace {

using namespace std::chrono_literals;
namespace t = ostrel::testing;

struct Outcome {
  // An empty status equals no number, so a run without an exit status fails the comparisons below.
  std::optional<int> status;
  std::string output;
};

// Runs the real program as a child process and points it at the given socket through its
// environment, so exit status and output are those a user would get.
Outcome karvoctl(const std::vector<std::string>& args, const std::string& socket,
                 const std::string& dir) {
  std::vector<std::string> argv = {t::binaryDir() + "/karvoctl/karvoctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Output goes through a file in the test's own folder. The name is the same for every run, so
  // runs sharing a folder must follow one another; the file is deleted once it has been read.
  const std::string out = dir + "/karvoctl.out";
  const pid_t pid = t::spawnProgram(argv, out, {"KARVO_TEST_HELPER_SOCKET=" + socket});
  Outcome r;
  r.status = t::waitForExit(pid, 20s);
  r.output = t::readFile(out);
  ::unlink(out.c_str());
  return r;
}

TEST(KarvoctlStatusTest, ReportsTheDaemonWithoutAdmission) {
  // Declared before the helper so that it is destroyed after it: the daemon is gone before its
  // root folder is.
  t::TempDir root;
  t::prepareRoot(root.path(), "");  // no trusted client: status needs none
  t::HelperProcess helper(root.path());
  ASSERT_TRUE(helper.ready());

  const Outcome json = karvoctl({"status", "--json"}, helper.socketPath(), root.path());
  ASSERT_EQ(json.status, 0) << json.output;
  // Both sides are parsed, so spacing and member order do not matter, while a missing or
  // additional member still fails the comparison.
  EXPECT_EQ(nlohmann::json::parse(json.output),
            nlohmann::json::parse(
                R"({"reachable":true,"running":false,"pid":0,"build":"2027","error":"","blocking":false})"));

  const Outcome text = karvoctl({"status"}, helper.socketPath(), root.path());
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_EQ(text.output, "core: not running\nblock: off\nhelper build: 2027\n");
}

TEST(KarvoctlStatusTest, MissingHelperSaysWhatToDo) {
  t::TempDir dir;
  // No daemon is started for this path, so both forms of the command have to explain the absence
  // themselves.
  const std::string socket = dir.path() + "/run/ostrel-helper.sock";
  const Outcome json = karvoctl({"status", "--json"}, socket, dir.path());
  EXPECT_EQ(json.status, 1);
  const auto j = nlohmann::json::parse(json.output);
  EXPECT_EQ(j["reachable"], false);
  // The message names the exact socket path that was tried and the service to start, so it has to
  // follow both the path given here and the label in the build settings.
  EXPECT_EQ(j["error"], "the KARVO helper is not installed (no socket at " + socket +
                            "; install the ostrel-helper package and start " +
                            std::string(karvo::settings::helperDaemonLabel) + ".service)");

  const Outcome text = karvoctl({"status"}, socket, dir.path());
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.output.rfind("karvoctl status: the KARVO helper is not installed", 0), 0u)
      << text.output;
  // A wrong option gives 2, apart from the 1 for a helper that cannot be reached, so a script can
  // tell the two cases apart.
  EXPECT_EQ(karvoctl({"status", "--bogus"}, socket, dir.path()).status, 2);
}

// A stand-in daemon: answers every connection with the same line until destroyed.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string& socket, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so the path always ends in a
    // zero byte.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started when the socket is already listening, so a karvoctl launched right after the
    // constructor can connect even if the thread has not yet reached accept().
    thread_ = std::thread([this] {
      // Connections are served one after another. The loop is needed because each case runs
      // karvoctl twice against the same daemon.
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char byte;
        // Takes the request up to its line feed before answering; a client that hangs up early
        // also ends the loop, since recv() then no longer returns 1.
        while (::recv(c, &byte, 1, 0) == 1 && byte != '\n') {
        }
        (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ScriptedDaemon() {
    // The order matters: the flag is set first, then the shutdown wakes a blocked accept(), and
    // the descriptor is closed only after the join, so the thread never uses a number that has
    // been handed out again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The byte 0xff never occurs in valid UTF-8, so finding it means raw bytes got through. U+009B is
// looked for as its two bytes together, because either byte can belong to a harmless character.
bool actsOnTerminal(const std::string& output) {
  // ESC, BEL, the C1 CSI in UTF-8, and bytes that are not UTF-8 at all.
  return output.find_first_of("\x1b\x07\xff") != std::string::npos ||
         output.find("\xc2\x9b") != std::string::npos;
}

TEST(KarvoctlStatusTest, DaemonTextIsShownEscapedNeverActsOrAborts) {
  struct Case {
    const char* name;
    std::string answer;
    int status;                 // of both forms
    std::string text;           // the whole text output
    nlohmann::json jsonSubset;  // members the --json output must have
  };
  // The JSON escapes of the first case decode to real control characters. Its line feed has to be
  // printed as a backslash and an n, or "forged: line" would stand on a line of its own like a
  // genuine field.
  const Case cases[] = {
      {"escape sequences in the error and build",
       R"({"ok":true,"running":false,"error":"\u001b]0;owned\u0007\u001b[2Jgone\nforged: line",)"
       R"("build":"2027\u009b31m\u202e"})"
       "\n",
       0,
       "core: not running\nlast error: \\x1b]0;owned\\x07\\x1b[2Jgone\\nforged: line\nblock: off\n"
       "helper build: 2027\\u009b31m\\u202e\n",
       {{"reachable", true},
        {"error", "\x1b]0;owned\x07\x1b[2Jgone\nforged: line"},
        {"build", "2027\u009b31m\u202e"}}},
      // Not UTF-8: the parser refuses it and quotes the bytes it read in its message.
      {"invalid UTF-8", "{\"ok\":true,\"error\":\"\xff\xfe\x1b[31m\"}\n", 1, "", {{"reachable", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir dir;
    const std::string socket = dir.path() + "/helper.sock";
    ScriptedDaemon daemon(socket, c.answer);

    const Outcome json = karvoctl({"status", "--json"}, socket, dir.path());
    EXPECT_EQ(json.status, c.status) << json.output;
    EXPECT_FALSE(actsOnTerminal(json.output)) << json.output;
    // Parsing without exceptions turns bad output into a discarded value, so the next check fails
    // with the output shown instead of throwing out of the test.
    const auto parsed = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.output;
    // Parsing undoes the escapes, so the values must equal what the daemon sent, ESC included: the
    // JSON form protects the terminal without losing any of the text.
    for (const auto& [key, value] : c.jsonSubset.items()) EXPECT_EQ(parsed[key], value) << key;

    const Outcome text = karvoctl({"status"}, socket, dir.path());
    EXPECT_EQ(text.status, c.status) << text.output;
    EXPECT_FALSE(actsOnTerminal(text.output)) << text.output;
    // An empty expected text marks the case whose message contains the parser's wording; there the
    // prefix and the escaped byte are checked instead of the whole output.
    if (!c.text.empty()) {
      EXPECT_EQ(text.output, c.text);
    } else {
      EXPECT_EQ(text.output.rfind("karvoctl status: ", 0), 0u) << text.output;
      EXPECT_NE(text.output.find("\\xff"), std::string::npos) << text.output;
    }
  }
}

}  // namespace
