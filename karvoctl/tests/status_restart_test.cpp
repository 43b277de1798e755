// karvoctl status while the helper daemon is down: a socket that refuses (the daemon stopped, or
// between a kill and systemd's restart) is tried again for a few seconds, so a restart is ridden
// out; a daemon that stays down is reported in words that say what to do, not as a bare
// "connect: Connection refused".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper_support.h"
#include "karvo_build_settings.h"

namespace {

using namespace std::chrono_literals;
namespace t = ostrel::testing;

// Leaves a socket file nobody listens on, as a killed daemon does: connecting to it is refused.
void leaveRefusingSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);
}

// Starts karvoctl with its output (both streams) going to `out`, emptied first.
pid_t startKarvoctl(const std::vector<std::string>& args, const std::string& socket,
                    const std::string& out) {
  ::unlink(out.c_str());
  std::vector<std::string> argv = {t::binaryDir() + "/karvoctl/karvoctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return t::spawnProgram(argv, out, {"KARVO_TEST_HELPER_SOCKET=" + socket});
}

TEST(KarvoctlStatusRestartTest, WaitsThroughTheDaemonsRestart) {
  t::TempDir root;
  t::prepareRoot(root.path(), "");
  const std::string socket = root.path() + "/run/ostrel-helper.sock";
  leaveRefusingSocket(socket);

  const std::string out = root.path() + "/karvoctl.out";
  const pid_t karvoctl = startKarvoctl({"status"}, socket, out);
  std::this_thread::sleep_for(1500ms);  // the restart gap: refused all this time
  t::HelperProcess helper(root.path());
  ASSERT_TRUE(helper.ready());

  EXPECT_EQ(t::waitForExit(karvoctl, 20s), 0) << t::readFile(out);
  EXPECT_EQ(t::readFile(out), "core: not running\nblock: off\nhelper build: 2027\n");
}

TEST(KarvoctlStatusRestartTest, ADaemonThatStaysDownIsExplained) {
  t::TempDir dir;
  const std::string socket = dir.path() + "/helper.sock";
  leaveRefusingSocket(socket);
  const std::string unit = std::string(karvo::settings::helperDaemonLabel) + ".service";
  const std::string expected = "the KARVO helper is installed but not running (" + socket +
                               " refuses connections; start it with \"sudo systemctl enable --now " +
                               unit + "\", and see \"journalctl -u " + unit +
                               "\" when it stops again)";
  const std::string out = dir.path() + "/karvoctl.out";

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(t::waitForExit(startKarvoctl({"status"}, socket, out), 20s), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s) << "gave up before a restart could come";
  EXPECT_EQ(t::readFile(out), "karvoctl status: " + expected + "\n");

  EXPECT_EQ(t::waitForExit(startKarvoctl({"status", "--json"}, socket, out), 20s), 1);
  EXPECT_EQ(nlohmann::json::parse(t::readFile(out)),
            (nlohmann::json{{"reachable", false}, {"error", expected}}));
}

}  // namespace
