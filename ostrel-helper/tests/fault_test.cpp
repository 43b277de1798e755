// The daemon's own faults, with real processes: the daemon killed while its core runs, the core
// killed under it, a staging folder full of junk, and a full disk while the configuration is
// copied. ostrel-helper-dev ROOT runs with fake-sing-box as its core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core_record.h"
#include "helper_support.h"

namespace ostrel {
namespace {

using namespace ostrel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

// Kills a process left behind by a failed test, so that one failure does not leave a core.
struct KillOnExit {
  pid_t pid = 0;
  ~KillOnExit() {
    if (pid > 0 && processAlive(pid)) ::kill(pid, SIGKILL);
  }
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareRoot(root_.path());
    home_ = std::make_unique<TempDir>(homeDirectory(), ".ostrel-fault-test");
  }

  std::unique_ptr<HelperProcess> startHelper(std::vector<std::string> env = {}) {
    auto helper = std::make_unique<HelperProcess>(root_.path(), std::move(env));
    EXPECT_TRUE(helper->ready());
    return helper;
  }

  std::string configFile(const std::string& name = "config.json") {
    std::string path = fs::canonical(home_->path()).string() + "/" + name;
    writeFile(path, minimalConfig(freeLoopbackPort()), 0600);
    return path;
  }

  static json status(const HelperProcess& helper) {
    return json::parse(request(helper.socketPath(), R"({"op":"status"})"));
  }

  static json start(const HelperProcess& helper, const std::string& config) {
    return json::parse(request(helper.socketPath(), startRequest(config)));
  }

  [[nodiscard]] std::string configDir() const { return root_.path() + "/var/lib/ostrel/configs"; }

  TempDir root_;
  std::unique_ptr<TempDir> home_;
};

TEST_F(FaultTest, ARestartAfterSigkillStopsTheOrphanedCoreBeforeServing) {
  auto helper = startHelper();
  json started = start(*helper, configFile());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const pid_t orphan = started["pid"];
  KillOnExit guard{orphan};
  helper->signal(SIGKILL);
  ASSERT_EQ(helper->waitExit(), 128 + SIGKILL);
  ASSERT_TRUE(processAlive(orphan));  // the core outlives its daemon

  auto restarted = startHelper();
  // Gone by the time the socket answers: nothing is served while the orphan runs.
  EXPECT_FALSE(processAlive(orphan));
  // "stopped", or "killed" when it took longer than the grace time to end.
  EXPECT_TRUE(restarted->waitForLog("orphaned sing-box pid " + std::to_string(orphan)))
      << restarted->log();
  EXPECT_EQ(status(*restarted)["running"], false);
  json again = start(*restarted, configFile());
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_NE(again["pid"], orphan);
  EXPECT_EQ(request(restarted->socketPath(), R"({"op":"stop"})"),
            R"({"ok":true,"running":false,"pid":0,"error":""})");
  EXPECT_FALSE(fs::exists(root_.path() + "/var/lib/ostrel/core.pid"));
}

TEST_F(FaultTest, AnOrphanIgnoringSigtermIsKilled) {
  auto helper = startHelper({"FAKE_SING_BOX_IGNORE_SIGTERM=1"});
  json started = start(*helper, configFile());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const pid_t orphan = started["pid"];
  KillOnExit guard{orphan};
  helper->signal(SIGKILL);
  ASSERT_EQ(helper->waitExit(), 128 + SIGKILL);
  auto restarted = startHelper();
  EXPECT_FALSE(processAlive(orphan));
  EXPECT_TRUE(restarted->waitForLog("orphaned sing-box pid " + std::to_string(orphan)))
      << restarted->log();
}

// A record whose pid now belongs to another process (same pid, other start time or other
// executable) must never lead to a signal.
TEST_F(FaultTest, ARecordNamingAnUnrelatedProcessLeavesItAlone) {
  const pid_t bystander = spawnProgram({"/bin/sleep", "60"}, root_.path() + "/sleep.out");
  KillOnExit guard{bystander};
  std::optional<CoreIdentity> identity;
  ASSERT_TRUE(waitUntil([&] {
    identity = processIdentity(bystander);
    return identity && processAlive(bystander);
  }));
  struct stat core {};
  ASSERT_EQ(::stat(fakeSingBoxPath().c_str(), &core), 0);
  struct Case {
    const char* what;
    CoreIdentity record;
  } cases[] = {
      {"other start time", {bystander, identity->startTime + 1, identity->device, identity->inode}},
      {"other executable", {bystander, identity->startTime, core.st_dev, core.st_ino}},
  };
  const std::string recordPath = root_.path() + "/var/lib/ostrel/core.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(writeCoreRecord(recordPath, c.record));
    {
      auto helper = startHelper();
      EXPECT_TRUE(helper->waitForLog("is gone"));
      EXPECT_TRUE(processAlive(bystander));
      EXPECT_FALSE(fs::exists(recordPath));
    }
  }
  // The matching record is the control: the same daemon start does stop it.
  ASSERT_FALSE(writeCoreRecord(recordPath, *identity));
  auto helper = startHelper();
  EXPECT_FALSE(processAlive(bystander));
}

TEST_F(FaultTest, AKilledCoreIsReportedWithItsExitText) {
  auto helper = startHelper();
  json started = start(*helper, configFile());
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(::kill(started["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return status(*helper)["running"] == false; }));
  EXPECT_EQ(status(*helper)["error"], "signal: killed");
  EXPECT_FALSE(fs::exists(root_.path() + "/var/lib/ostrel/core.pid"));
  EXPECT_EQ(start(*helper, configFile())["ok"], true);
}

TEST_F(FaultTest, JunkInTheStagingFolderFailsTheStartClearlyAndNothingElse) {
  auto helper = startHelper();
  const std::string dir = configDir();
  const std::string victim = root_.path() + "/victim";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // empty: the start succeeds
  } cases[] = {
      {"folder is a file", [&] { writeFile(dir, "junk"); },
       "create config dir: mkdir " + dir + ": not a directory"},
      {"config is a full folder", [&] { fs::create_directories(dir + "/config.json/sub"); },
       "copy config: rename " + dir + "/config.json: is a directory"},
      {"temporary name taken by a folder",
       [&] { fs::create_directories(dir + "/.config.json.new/sub"); },
       "copy config: open " + dir + "/.config.json.new: file exists"},
      // Written through, the link would let the copy overwrite any file of root's.
      {"config is a link elsewhere",
       [&] {
         fs::create_directories(dir);
         writeFile(victim, "keep");
         fs::create_symlink(victim, dir + "/config.json");
       },
       ""},
      {"junk files around",
       [&] {
         fs::create_directories(dir);
         for (int i = 0; i < 50; ++i) writeFile(dir + "/junk" + std::to_string(i), "\x01\x02");
         writeFile(dir + "/.config.json.new", "stale half");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    c.make();
    json answer = start(*helper, configFile());
    if (c.error.empty()) {
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      EXPECT_EQ(readFile(dir + "/config.json"), readFile(home_->path() + "/config.json"));
      EXPECT_FALSE(fs::exists(dir + "/.config.json.new"));
      ASSERT_EQ(json::parse(request(helper->socketPath(), R"({"op":"stop"})"))["ok"], true);
    } else {
      EXPECT_EQ(answer, (json{{"ok", false}, {"running", false}, {"pid", 0}, {"error", c.error}}))
          << answer.dump();
    }
    EXPECT_EQ(status(*helper)["ok"], true);
    EXPECT_EQ(status(*helper)["running"], false);
  }
  EXPECT_EQ(readFile(victim), "keep");
  // Cleared, the folder works again.
  fs::remove_all(dir);
  EXPECT_EQ(start(*helper, configFile())["ok"], true);
}

// A small file system mounted over the staging folder, in a mount namespace of this test
// program's own (the daemon started afterwards inherits it; the host never sees the mount).
class FullDiskTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    }
    fs::create_directories(configDir());
    ASSERT_EQ(::mount("tmpfs", configDir().c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(configDir().c_str(), MNT_DETACH);
  }

  // Fills the file system until a write fails for lack of space.
  void fill() {
    std::ofstream filler(configDir() + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
    }
  }

  bool mounted_ = false;
};

TEST_F(FullDiskTest, ACopyThatRunsOutOfSpaceLeavesThePreviousConfigWhole) {
  auto helper = startHelper();
  const std::string first = configFile("first.json");
  ASSERT_EQ(start(*helper, first)["ok"], true);
  ASSERT_EQ(json::parse(request(helper->socketPath(), R"({"op":"stop"})"))["ok"], true);
  fill();

  json answer = start(*helper, configFile("second.json"));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"],
            "copy config: write " + configDir() + "/config.json: no space left on device");
  EXPECT_EQ(readFile(configDir() + "/config.json"), readFile(first));
  EXPECT_FALSE(fs::exists(configDir() + "/.config.json.new"));
  EXPECT_EQ(status(*helper)["ok"], true);

  fs::remove(configDir() + "/filler");
  EXPECT_EQ(start(*helper, configFile("third.json"))["ok"], true);
}

TEST_F(FullDiskTest, AReadOnlyStagingFolderFailsTheStartClearly) {
  auto helper = startHelper();
  ASSERT_EQ(::mount(nullptr, configDir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  json answer = start(*helper, configFile());
  EXPECT_EQ(answer["error"],
            "copy config: open " + configDir() + "/.config.json.new: read-only file system");
  EXPECT_EQ(status(*helper)["running"], false);
}

}  // namespace
}  // namespace ostrel
