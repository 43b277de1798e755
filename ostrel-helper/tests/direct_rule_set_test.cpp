// The staged direct-range rule sets, made by the real core: what they match, their owner and mode,
// that a current file is kept and that a missing, stale, loosened or swapped one is made again,
// and that the daemon stages them at its start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "direct_rule_set.h"
#include "policy/check_config.h"
#include "helper_support.h"
#include "real_core.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kList = "10.20.0.0/16\n198.51.100.0/24\n2001:db8:100::/48\n";
const std::string kListSha = "list-one";

// What `core rule-set match` says of `address` in the binary rule set at `path`: true on a match.
bool matches(const std::string& core, const std::string& path, const std::string& address) {
  const std::string command =
      "'" + core + "' rule-set match -f binary '" + path + "' '" + address + "' 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
  }
  EXPECT_EQ(output.find("FATAL"), std::string::npos) << output;
  return output.find("match rules") != std::string::npos;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(DirectRuleSet, CompiledFilesMatchTheListAndAreRootOwned0644) {
  NETLAB_REQUIRE_REAL_CORE(core);
  TempDir root;
  const std::string dir = root.path() + "/var/lib/ostrel/rule-sets";
  Result<std::vector<std::string>> staged = stageDirectRuleSets(core, dir, kList, kListSha);
  ASSERT_TRUE(staged) << staged.error().message();
  ASSERT_EQ(staged.value(), directRuleSetPaths(dir));
  const std::string& ipv4 = staged.value()[0];
  const std::string& dual = staged.value()[1];

  for (const std::string& path : staged.value()) {
    const struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
  }
  EXPECT_EQ(lstatOf(dir).st_mode & 022, 0u);  // nobody but the daemon writes here

  // The same addresses as the list: the IPv6 prefixes only in the file for IPv6 tunnels.
  EXPECT_TRUE(matches(core, ipv4, "10.20.33.4"));
  EXPECT_TRUE(matches(core, ipv4, "198.51.100.255"));
  EXPECT_FALSE(matches(core, ipv4, "10.21.0.1"));
  EXPECT_FALSE(matches(core, ipv4, "2001:db8:100::1"));
  EXPECT_TRUE(matches(core, dual, "10.20.33.4"));
  EXPECT_TRUE(matches(core, dual, "2001:db8:100:ffff::1"));
  EXPECT_FALSE(matches(core, dual, "2001:db8:101::1"));

  // The list embedded in the daemon: a listed address of each family.
  Result<std::vector<std::string>> embedded = stageDirectRuleSets(core, root.path() + "/embedded");
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_TRUE(matches(core, embedded.value()[0], "5.3.0.1"));
  EXPECT_FALSE(matches(core, embedded.value()[0], "8.8.8.8"));
  EXPECT_FALSE(matches(core, embedded.value()[0], "2a00:1fa0::1"));
  EXPECT_TRUE(matches(core, embedded.value()[1], "2a00:1fa0::1"));
}

TEST(DirectRuleSet, CurrentFilesAreKeptOthersAreMadeAgain) {
  NETLAB_REQUIRE_REAL_CORE(core);
  TempDir root;
  const std::string dir = root.path() + "/rule-sets";
  ASSERT_TRUE(stageDirectRuleSets(core, dir, kList, kListSha));
  const std::vector<std::string> paths = directRuleSetPaths(dir);
  // A file made again may get the inode of the one it replaced; its change time is its own.
  const auto identity = [](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_ino) + "@" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
  };

  // Nothing changed: nothing is made again.
  const std::string first = identity(paths[0]);
  ASSERT_TRUE(stageDirectRuleSets(core, dir, kList, kListSha));
  EXPECT_EQ(identity(paths[0]), first);

  // Each way a file stops being current, on the IPv4 file; the other one stays as it is.
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::string other = root.path() + "/elsewhere.srs";
  testing::writeFile(other, "SRS not ours");
  const Change changes[] = {
      {"removed", [&] { ::unlink(paths[0].c_str()); }},
      {"stamp removed", [&] { ::unlink((paths[0] + ".stamp").c_str()); }},
      {"stamp of another core",
       [&] { testing::writeFile(paths[0] + ".stamp", "direct-ranges 1\nipv4\n", 0600); }},
      {"writable by others", [&] { ::chmod(paths[0].c_str(), 0666); }},
      {"swapped for a link",
       [&] {
         ::unlink(paths[0].c_str());
         ASSERT_EQ(::symlink(other.c_str(), paths[0].c_str()), 0);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string dualBefore = identity(paths[1]);
    change.apply();
    const std::string before = identity(paths[0]);
    Result<std::vector<std::string>> staged = stageDirectRuleSets(core, dir, kList, kListSha);
    ASSERT_TRUE(staged) << staged.error().message();
    const struct stat st = lstatOf(paths[0]);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(identity(paths[0]), before);
    EXPECT_EQ(identity(paths[1]), dualBefore);
    EXPECT_TRUE(matches(core, paths[0], "10.20.0.1"));
  }
  EXPECT_EQ(testing::readFile(other), "SRS not ours");

  // Another list: both files are made again and follow it.
  ASSERT_TRUE(stageDirectRuleSets(core, dir, "10.30.0.0/16\n", "list-two"));
  EXPECT_TRUE(matches(core, paths[0], "10.30.0.1"));
  EXPECT_FALSE(matches(core, paths[0], "10.20.0.1"));
  EXPECT_FALSE(matches(core, paths[1], "2001:db8:100::1"));

  // Leftovers of an interrupted run go; nothing else of ours is left behind.
  testing::writeFile(dir + "/.direct-source-abc123", "{}");
  ASSERT_TRUE(stageDirectRuleSets(core, dir, kList, kListSha));
  EXPECT_NE(::access((dir + "/.direct-source-abc123").c_str(), F_OK), 0);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 4u);  // two rule sets and their stamps
}

TEST(DirectRuleSet, FailuresLeaveNoFileAndRefuseAnOpenFolder) {
  NETLAB_REQUIRE_REAL_CORE(core);
  TempDir root;
  // A core that cannot compile: the error names the step, and no rule set appears.
  const std::string dir = root.path() + "/rule-sets";
  Result<std::vector<std::string>> failed = stageDirectRuleSets("/bin/false", dir, kList, kListSha);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("rule-set compile"), std::string::npos)
      << failed.error().message();
  EXPECT_NE(::access(directRuleSetPaths(dir)[0].c_str(), F_OK), 0);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 0u);

  // A folder others may write is not used.
  const std::string open = root.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  Result<std::vector<std::string>> refused = stageDirectRuleSets(core, open, kList, kListSha);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not group/world-writable"), std::string::npos)
      << refused.error().message();
}

// The daemon stages both files at its start with the core it verified, and makes a missing or
// stale one again at the next start.
TEST(DirectRuleSet, TheDaemonStagesThemAtStart) {
  NETLAB_REQUIRE_REAL_CORE(core);
  TempDir root;
  const std::string out = root.path() + ".helper-root.log";
  const pid_t tool = testing::spawnProgram(
      {"/usr/bin/python3", testing::sourceDir() + "/testing/helper-root", root.path(), "--core",
       core, "--trusted-client", testing::selfExecutable()},
      out);
  ASSERT_EQ(testing::waitForExit(tool, 120s), 0) << testing::readFile(out);
  ::unlink(out.c_str());

  const std::vector<std::string> paths =
      directRuleSetPaths(root.path() + std::string(kStagedRuleSetDir));
  std::string dualStamp;
  {
    testing::HelperProcess helper(root.path());
    ASSERT_TRUE(helper.ready()) << helper.log();
    for (const std::string& path : paths) {
      const struct stat st = lstatOf(path);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(st.st_uid, 0u) << path;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    }
    EXPECT_TRUE(matches(core, paths[0], "5.3.0.1"));
    dualStamp = testing::readFile(paths[1] + ".stamp");
    EXPECT_EQ(helper.log().find("not staged"), std::string::npos) << helper.log();
  }
  ::unlink(paths[0].c_str());
  testing::writeFile(paths[1] + ".stamp", "direct-ranges 0\n", 0600);
  {
    testing::HelperProcess helper(root.path());
    ASSERT_TRUE(helper.ready()) << helper.log();
    EXPECT_TRUE(matches(core, paths[0], "5.3.0.1"));
    EXPECT_EQ(testing::readFile(paths[1] + ".stamp"), dualStamp);
    EXPECT_TRUE(matches(core, paths[1], "2a00:1fa0::1"));
  }
}

}  // namespace
}  // namespace ostrel
