// The core process runner in this process: the checks on the user's configuration file, the
// staged copy, the core's process group and log, how an ended core is reported, and stopping a
// core that ignores SIGTERM. The core is fake-sing-box; its switches reach it through this
// process's environment, which the runner passes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "helper_support.h"
#include "process_runner.h"

namespace ostrel {
namespace {

using namespace ostrel::testing;

// Runs ProcessRunner against a throwaway directory tree and checks what it returns, what it writes
// to disk and what becomes of the core process. SetUp creates only the home, so a runner has to
// make the staging and log directories itself unless a test has done so. Tests write a
// configuration with goodConfig(), start it on a runner from makeRunner(), then read the outcome
// from running(), the log file and /proc. A core's state changes in the background, so tests poll
// for it. The fake core's switches must be set before start().
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    std::filesystem::create_directories(home_);
    peer_.home = home_;
    // Files the tests write belong to this uid, so they pass the owner check unless a test gives
    // them away with chown.
    peer_.uid = ::getuid();
    configDir_ = dir_.path() + "/state/configs";
    logPath_ = dir_.path() + "/logs/ostrel/sing-box.log";
  }
  // The switches belong to the whole process, so one left set would change the cores that later
  // tests launch. TearDown also runs after a failed ASSERT, which a cleanup at the end of a test
  // body would not.
  void TearDown() override {
    for (const char* name : {"FAKE_SING_BOX_EXIT_AFTER_MS", "FAKE_SING_BOX_EXIT_STATUS",
                             "FAKE_SING_BOX_IGNORE_SIGTERM", "FAKE_SING_BOX_FAIL_START"}) {
      ::unsetenv(name);
    }
  }

  ProcessRunner makeRunner(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    return ProcessRunner(fakeSingBoxPath(), configDir_, logPath_, grace);
  }

  // A configuration file in the home that the policy admits.
  std::string goodConfig(const std::string& name = "config.json") {
    std::string path = home_ + "/" + name;
    // The port is looked up anew for each file, so that cores started one after another are not
    // tied to one fixed port.
    writeFile(path, minimalConfig(freeLoopbackPort()), 0600);
    return path;
  }

  // Folds success and failure into one string, so a table row needs a single expected value. It
  // only stages the file and launches nothing.
  std::string copyError(const std::string& path) {
    ProcessRunner runner = makeRunner();
    Result<std::string> r = runner.copyConfig(path, peer_);
    return r ? std::string("admitted") : r.error().message();
  }

  TempDir dir_;
  std::string home_;
  std::string configDir_;
  std::string logPath_;
  Peer peer_;
};

// An empty core path means that none is installed. The configuration path given here would fail
// the path check as well, so the message shows which check runs first.
TEST_F(RunnerTest, NoCoreInstalledFailsBeforeTheFileIsLookedAt) {
  ProcessRunner runner("", configDir_, logPath_);
  MaybeError e = runner.start("not even absolute", "auto", peer_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "sing-box is not installed: reinstall KARVO");
}

// Links are treated differently by position. A link among the directories is followed and the
// result is judged, so dirlink is admitted while escape is refused although its text begins with
// the home. A link as the last component is refused even when its target lies in the home.
TEST_F(RunnerTest, ConfigPathChecks) {
  const std::string outside = dir_.path() + "/outside";
  std::filesystem::create_directories(outside);
  writeFile(outside + "/config.json", "{}", 0600);
  ::symlink((home_ + "/real").c_str(), (home_ + "/link.json").c_str());
  writeFile(home_ + "/real", "{}", 0600);
  std::filesystem::create_directories(home_ + "/sub");
  writeFile(home_ + "/sub/config.json", "{}", 0600);
  ::symlink((home_ + "/sub").c_str(), (home_ + "/dirlink").c_str());
  ::symlink(outside.c_str(), (home_ + "/escape").c_str());
  ::mkfifo((home_ + "/fifo").c_str(), 0600);
  writeFile(home_ + "/foreign.json", "{}", 0600);
  // Giving a file to another uid needs root; without it the test ends here, before the table is
  // run.
  ASSERT_EQ(::chown((home_ + "/foreign.json").c_str(), 65534, 65534), 0);
  // Path, type and owner are all in order here, so only the content policy can refuse this file.
  writeFile(home_ + "/rejected.json", R"({"services":[]})", 0600);
  std::filesystem::create_directories(home_ + "/adir");

  const std::string notClean = "config path must be absolute and clean";
  // The rows with notClean fail on their text alone: home/../home/real and home//real name the
  // same file that is admitted as home/real. The two missing-file rows differ in the failing call,
  // lstat for an absent directory and open for an absent last component.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", notClean},
      {"relative/config.json", notClean},
      {home_ + "/../home/real", notClean},
      {home_ + "/./real", notClean},
      {home_ + "//real", notClean},
      {home_ + "/sub/", notClean},
      {home_ + "/real", "admitted"},
      {home_ + "/dirlink/config.json", "admitted"},
      {home_ + "/escape/config.json", "config path must be inside " + home_},
      {outside + "/config.json", "config path must be inside " + home_},
      {home_, "config path must be inside " + home_},
      {home_ + "/missing/config.json", "config path must be a regular file: lstat " + home_ +
                                           "/missing: no such file or directory"},
      {home_ + "/absent.json", "config path must be a regular file: open " + home_ +
                                   "/absent.json: no such file or directory"},
      {home_ + "/link.json", "config path must be a regular file: open " + home_ +
                                 "/link.json: too many levels of symbolic links"},
      {home_ + "/fifo", "config path must be a regular file"},
      {home_ + "/adir", "config path must be a regular file"},
      {home_ + "/foreign.json", "config file must be owned by uid " + std::to_string(getuid())},
      {home_ + "/rejected.json", "config rejected: services is not allowed"},
  };
  for (const Case& c : cases) {
    // The captured reference stays valid for the whole task, because a future from std::async
    // waits for its task when it is destroyed, also when the ASSERT below leaves the loop.
    auto answer = std::async(std::launch::async, [&] { return copyError(c.path); });
    // A FIFO must not block the check; every case answers at once.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.path;
    EXPECT_EQ(answer.get(), c.expected) << c.path;
  }
}

TEST_F(RunnerTest, HomeProblems) {
  Peer nobody = peer_;
  nobody.home = "";
  ProcessRunner runner = makeRunner();
  // The file x does not exist, yet both messages speak of the home, so the home is resolved before
  // the file is looked at.
  Result<std::string> r = runner.copyConfig(home_ + "/x", nobody);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config path has no owning home directory");
  nobody.home = dir_.path() + "/gone";
  r = runner.copyConfig(home_ + "/x", nobody);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "resolve home directory: lstat " + dir_.path() + "/gone: no such file or directory");
}

TEST_F(RunnerTest, SizeLimitIsExact) {
  // 4194304 is 4 * 1024 * 1024 bytes. The braces take 2 of them and spaces the rest, so limit.json
  // has exactly the limit and over.json one byte more. Trailing spaces are valid JSON, which
  // leaves size as the only difference.
  const size_t limit = 4194304;
  std::string atLimit = "{}" + std::string(limit - 2, ' ');
  writeFile(home_ + "/limit.json", atLimit, 0600);
  writeFile(home_ + "/over.json", atLimit + " ", 0600);
  EXPECT_EQ(copyError(home_ + "/over.json"), "config file is too large");
  ProcessRunner runner = makeRunner();
  Result<std::string> staged = runner.copyConfig(home_ + "/limit.json", peer_);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(readFile(staged.value()), atLimit);
}

TEST_F(RunnerTest, StagedCopyIsPrivateAndExact) {
  // The trailing newline and spaces would be lost if the copy were parsed and written out again,
  // so they prove a copy byte for byte.
  const std::string config = minimalConfig(9090) + "\n  ";
  // The source is readable by others, so the 0600 expected below cannot have been carried over
  // from it.
  writeFile(home_ + "/config.json", config, 0644);
  ProcessRunner runner = makeRunner();
  Result<std::string> staged = runner.copyConfig(home_ + "/config.json", peer_);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged.value(), configDir_ + "/config.json");
  EXPECT_EQ(readFile(staged.value()), config);
  struct stat st {};
  ASSERT_EQ(::stat(staged.value().c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the setuid, setgid and sticky bits, so a stray
  // one of those fails the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(configDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RunnerTest, StartRunsTheCoreInItsOwnGroupAndStopEndsIt) {
  ProcessRunner runner = makeRunner();
  // start() and stop() return an error or nothing, so a false value means success.
  ASSERT_FALSE(runner.start(goodConfig(), "exit-a", peer_));
  RunningState state = runner.running();
  ASSERT_TRUE(state.running);
  ASSERT_GT(state.pid, 0);
  const pid_t pid = static_cast<pid_t>(state.pid);
  // A group id equal to the pid makes the core the leader of its own group; a signal sent to that
  // group does not reach this test process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(),
            configDir_);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string(),
            "/dev/null");
  EXPECT_TRUE(
      waitUntil([&] { return readFile(logPath_).find("control API on") != std::string::npos; }));

  // The second configuration is admissible, so the running core is the only ground for refusal.
  MaybeError again = runner.start(goodConfig("second.json"), "", peer_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message(), "already running");

  EXPECT_FALSE(runner.stop());
  // Asked once, without polling: stop() must not return before the core has ended.
  EXPECT_FALSE(processAlive(pid));
  state = runner.running();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.pid, 0);
  // An end that was asked for leaves no error text, although the core was stopped by a signal.
  EXPECT_EQ(state.lastError, "");
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(logPath_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// One runner goes through four cores in turn, so each start also has to clear what the core before
// it left behind.
TEST_F(RunnerTest, ACoreEndingByItselfLeavesItsExitText) {
  ProcessRunner runner = makeRunner();
  ::setenv("FAKE_SING_BOX_EXIT_AFTER_MS", "0", 1);
  ::setenv("FAKE_SING_BOX_EXIT_STATUS", "2", 1);
  ASSERT_FALSE(runner.start(goodConfig(), "auto", peer_));
  // Nobody calls stop() here; the runner has to notice the end by itself, at a moment the test
  // cannot know.
  ASSERT_TRUE(waitUntil([&] { return !runner.running().running; }));
  EXPECT_EQ(runner.running().lastError, "exit status 2");
  // A stop that finds no core succeeds and leaves the text.
  EXPECT_FALSE(runner.stop());
  EXPECT_EQ(runner.running().lastError, "exit status 2");

  ::unsetenv("FAKE_SING_BOX_EXIT_AFTER_MS");
  ASSERT_FALSE(runner.start(goodConfig(), "auto", peer_));
  EXPECT_EQ(runner.running().lastError, "");
  const pid_t pid = static_cast<pid_t>(runner.running().pid);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !runner.running().running; }));
  // The signal came from outside and not through stop(), so it is reported.
  EXPECT_EQ(runner.running().lastError, "signal: killed");

  ::setenv("FAKE_SING_BOX_EXIT_AFTER_MS", "0", 1);
  ::setenv("FAKE_SING_BOX_EXIT_STATUS", "0", 1);
  ASSERT_FALSE(runner.start(goodConfig(), "auto", peer_));
  ASSERT_TRUE(waitUntil([&] { return !runner.running().running; }));
  // Status 0 counts as a clean end, and the text of the killed core before it must be gone.
  EXPECT_EQ(runner.running().lastError, "");

  ::unsetenv("FAKE_SING_BOX_EXIT_AFTER_MS");
  ::setenv("FAKE_SING_BOX_FAIL_START", "3", 1);
  // The launch itself succeeds, so start() reports no error; the core's failure shows only later,
  // in lastError.
  ASSERT_FALSE(runner.start(goodConfig(), "auto", peer_));
  ASSERT_TRUE(waitUntil([&] { return !runner.running().running; }));
  EXPECT_EQ(runner.running().lastError, "exit status 3");
}

TEST_F(RunnerTest, ACoreIgnoringSigtermIsKilledAfterTheGraceTime) {
  ProcessRunner runner = makeRunner(std::chrono::milliseconds(400));
  ::setenv("FAKE_SING_BOX_IGNORE_SIGTERM", "1", 1);
  ASSERT_FALSE(runner.start(goodConfig(), "auto", peer_));
  const pid_t pid = static_cast<pid_t>(runner.running().pid);
  // A core that is still starting may not ignore SIGTERM yet and could end before the grace time
  // is over.
  ASSERT_TRUE(
      waitUntil([&] { return readFile(logPath_).find("control API on") != std::string::npos; }));
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(runner.stop());
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
  EXPECT_FALSE(processAlive(pid));
  // The runner's own SIGKILL is not reported, unlike the one from outside in the test above.
  EXPECT_EQ(runner.running().lastError, "");
}

TEST_F(RunnerTest, AFailedLaunchLeavesNoCore) {
  // The path is not empty, so the check for an installed core passes and the failure comes from
  // the exec, which start() must return itself.
  ProcessRunner runner(dir_.path() + "/no-such-core", configDir_, logPath_);
  MaybeError e = runner.start(goodConfig(), "auto", peer_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "start sing-box: fork/exec " + dir_.path() +
                              "/no-such-core: no such file or directory");
  EXPECT_FALSE(runner.running().running);
}

TEST_F(RunnerTest, LogIsEmptiedOnlyWhenOverItsLimit) {
  // 5242880 is 5 * 1024 * 1024 bytes. A log of exactly that size is kept and appended to; one byte
  // more and it is emptied before the new core writes.
  const size_t limit = 5242880;
  std::filesystem::create_directories(std::filesystem::path(logPath_).parent_path());
  for (size_t size : {limit, limit + 1}) {
    writeFile(logPath_, std::string(size, 'x'), 0600);
    ProcessRunner runner = makeRunner();
    ASSERT_FALSE(runner.start(goodConfig(), "auto", peer_));
    // The filler holds only the letter x, so this text can come only from the new core.
    ASSERT_TRUE(
        waitUntil([&] { return readFile(logPath_).find("control API on") != std::string::npos; }));
    EXPECT_FALSE(runner.stop());
    std::string log = readFile(logPath_);
    if (size == limit) {
      EXPECT_GT(log.size(), limit);
      EXPECT_EQ(log.substr(0, limit), std::string(limit, 'x'));
    } else {
      EXPECT_LT(log.size(), 4096u);
      EXPECT_EQ(log.find(std::string(64, 'x')), std::string::npos);
      // rfind with position 0 tests for a prefix: the log now begins with the core's own output.
      EXPECT_EQ(log.rfind("fake-sing-box", 0), 0u);
    }
  }
}

TEST_F(RunnerTest, ConcurrentStartsStartOneCore) {
  ProcessRunner runner = makeRunner();
  std::vector<std::string> configs;
  // Each start gets its own admissible file, so a loser can fail only because a core is already
  // running.
  for (int i = 0; i < 4; ++i) configs.push_back(goodConfig("c" + std::to_string(i) + ".json"));
  std::vector<std::future<MaybeError>> starts;
  for (const std::string& c : configs) {
    // The path is copied into the task, while the runner is shared by reference; that sharing is
    // the point of the test.
    starts.push_back(std::async(std::launch::async, [&, c] { return runner.start(c, "", peer_); }));
  }
  int ok = 0;
  // Which start wins is not fixed, so the successes are counted instead of expecting a certain
  // one.
  for (auto& s : starts) {
    MaybeError e = s.get();
    if (!e) {
      ++ok;
    } else {
      EXPECT_EQ(e->message(), "already running");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_FALSE(runner.stop());
}

// A wait status holds the exit code in bits 8 to 15, the ending signal in the low 7 bits and the
// core dump flag in 0x80. So 2 << 8 is 512 and reads as exit status 2, and SIGSEGV, 11, with the
// flag is 139.
TEST(ExitText, Forms) {
  EXPECT_EQ(exitText(2 << 8), "exit status 2");
  EXPECT_EQ(exitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(exitText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
}

}  // namespace
}  // namespace ostrel
