// karvoctl status [--json] against ostrel-helper-dev: the daemon's status without admission, and
// what a person reads when the helper is missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper_support.h"
#include "karvo_build_settings.h"

namespace {

using namespace std::chrono_literals;
namespace t = ostrel::testing;

struct Outcome {
  std::optional<int> status;
  std::string output;
};

Outcome karvoctl(const std::vector<std::string>& args, const std::string& socket,
                 const std::string& dir) {
  std::vector<std::string> argv = {t::binaryDir() + "/karvoctl/karvoctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir + "/karvoctl.out";
  const pid_t pid = t::spawnProgram(argv, out, {"KARVO_TEST_HELPER_SOCKET=" + socket});
  Outcome r;
  r.status = t::waitForExit(pid, 20s);
  r.output = t::readFile(out);
  ::unlink(out.c_str());
  return r;
}

TEST(KarvoctlStatusTest, ReportsTheDaemonWithoutAdmission) {
  t::TempDir root;
  t::prepareRoot(root.path(), "");  // no trusted client: status needs none
  t::HelperProcess helper(root.path());
  ASSERT_TRUE(helper.ready());

  const Outcome json = karvoctl({"status", "--json"}, helper.socketPath(), root.path());
  ASSERT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(nlohmann::json::parse(json.output),
            nlohmann::json::parse(
                R"({"reachable":true,"running":false,"pid":0,"build":"2027","error":"","blocking":false})"));

  const Outcome text = karvoctl({"status"}, helper.socketPath(), root.path());
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_EQ(text.output, "core: not running\nblock: off\nhelper build: 2027\n");
}

TEST(KarvoctlStatusTest, MissingHelperSaysWhatToDo) {
  t::TempDir dir;
  const std::string socket = dir.path() + "/run/ostrel-helper.sock";
  const Outcome json = karvoctl({"status", "--json"}, socket, dir.path());
  EXPECT_EQ(json.status, 1);
  const auto j = nlohmann::json::parse(json.output);
  EXPECT_EQ(j["reachable"], false);
  EXPECT_EQ(j["error"], "the KARVO helper is not installed (no socket at " + socket +
                            "; install the ostrel-helper package and start " +
                            std::string(karvo::settings::helperDaemonLabel) + ".service)");

  const Outcome text = karvoctl({"status"}, socket, dir.path());
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.output.rfind("karvoctl status: the KARVO helper is not installed", 0), 0u)
      << text.output;
  EXPECT_EQ(karvoctl({"status", "--bogus"}, socket, dir.path()).status, 2);
}

}  // namespace
