// The engine plugin through its channels with ostrel-helper-dev and the fake core: what the app
// sees when it connects, selects, watches statistics, loses the core and disconnects.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "karvo_engine_plugin.h"

namespace karvo::engine::testing {
namespace {

using toolkit::Map;
using toolkit::Value;

// These tests act as the application: they call the plugin's methods through its channel and judge
// it by the answers and events that come back, in the order in which the fixture recorded them.
// The daemon and the fake core are real processes, and environment variables given to the helper
// make the core fail, answer late or ignore SIGTERM. Beside the channel, the tests look at the
// core's log, at the daemon's own status and at the configuration file, to confirm that what the
// plugin reports has really happened. The readers of single members return a stand-out value when
// a member is absent or of another type, so a malformed event fails a comparison instead of
// crashing the test.
std::string text(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v && v->isString() ? v->asString() : "<none>";
}
// The map without its "blocking" member, which every status carries: whether the daemon holds its
// block depends on the daemon's build, not on the plugin.
Value withoutBlocking(const Value& map) {
  // Works on a copy, so the recorded event keeps its member.
  Map out = map.asMap();
  EXPECT_TRUE(out.count("blocking") && out["blocking"].isBool()) << toolkit::toDebugString(map);
  out.erase("blocking");
  return out;
}
// A number sent as text also gives -1, so the checks cover the member's type as well as its value.
int64_t number(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v && v->isInt() ? v->asInt() : -1;
}
// lstat looks at a link itself, not at its target. The failure value 0xFFFF has bits outside the
// 07777 mask, so it can never equal a real mode.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Watches the configuration folder and records the file's mode at the moment its writer closed
// it, which is before the daemon is asked to read it.
class ConfigWatch {
 public:
  explicit ConfigWatch(const std::string& dir) : dir_(dir) {
    // A watch can only be placed on a folder that exists, and the plugin may not have made it yet.
    std::filesystem::create_directories(dir);
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_DELETE);
    thread_ = std::thread([this] { _run(); });
  }
  ~ConfigWatch() {
    // The thread is joined before the descriptor is closed, so it never polls a closed one; its 50
    // ms poll limit bounds the wait.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Written by the watching thread and read by the test; 0 means that no close has been seen.
  std::atomic<unsigned> modeAtClose{0};
  std::atomic<bool> deleted{false};

 private:
  void _run() {
    // Aligned because the bytes are read in place as inotify_event structures.
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      // Woken at once by the event, so the mode is read long before the daemon's answer
      // lets the plugin remove the file.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      // One read can return several events of different lengths, each a header followed by `len`
      // bytes of padded name. With a 16-byte header and the name padded to 16, the next event
      // starts 32 bytes on.
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Events about the folder itself have no name, so `len` is checked before the name is
        // read.
        if (e->len && std::string(e->name) == "config.json") {
          if (e->mask & IN_CLOSE_WRITE) modeAtClose = modeOf(dir_ + "/config.json");
          if (e->mask & IN_DELETE) deleted = true;
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
  std::string dir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EngineChannelTest : public EngineFixture {};

TEST_F(EngineChannelTest, ConnectsWithEventsBeforeTheAnswerAndLeavesNoConfigurationBehind) {
  startHelper();
  makePlugin();
  ConfigWatch watch(configDir());
  std::string logAtConnected;
  // Reads the log inside the event, since reading it after the answer could not show what the core
  // had done before "connected" was published.
  onEvent_ = [&](const Value& e) {
    if (text(e, "state") == "connected") logAtConnected = coreLog();
  };

  // Wall-clock milliseconds, to compare with "since": a value in seconds or one left from an
  // earlier session would be smaller.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const Seen answer = call("start", startArguments("auto"));
  ASSERT_FALSE(answer.error) << answer.error->message;
  EXPECT_TRUE(answer.value.isNull());

  // connecting, connected, then the answer.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(text(seen_[0].value, "state"), "connecting");
  EXPECT_EQ(seen_[0].value.find("since"), nullptr);
  EXPECT_EQ(text(seen_[1].value, "state"), "connected");
  EXPECT_GE(number(seen_[1].value, "since"), before);
  EXPECT_EQ(seen_[2].kind, "answer");

  // "auto" switches nothing.
  EXPECT_NE(logAtConnected.find("control API on"), std::string::npos) << logAtConnected;
  EXPECT_EQ(coreLog().find("selected "), std::string::npos) << coreLog();

  // The file was private while the daemon read it, and is gone since.
  EXPECT_EQ(watch.modeAtClose.load(), 0600u);
  EXPECT_TRUE(watch.deleted.load());
  // The watch created this folder before the start, with whatever the umask allowed, so 0700 has
  // to come from the plugin's side.
  EXPECT_EQ(modeOf(configDir()), 0700u);
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(configPath())));

  const Seen status = call("status");
  EXPECT_EQ(text(status.value, "state"), "connected");
  EXPECT_GT(number(status.value, "since"), 0);

  const Seen helper = call("helperStatus");
  EXPECT_EQ(helper.value.find("running")->asBool(), true);
  // The fixture asks the daemon over its own socket, so this compares the plugin's answer with an
  // independent one.
  EXPECT_EQ(number(helper.value, "pid"), corePid());
  EXPECT_EQ(text(helper.value, "build"), "2027");

  const Seen stopped = call("stop");
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(statusStates().back(), "disconnected");
  EXPECT_EQ(corePid(), 0);
}

TEST_F(EngineChannelTest, SelectedLocationIsSwitchedBeforeConnectedAndSelectSwitchesAgain) {
  startHelper();
  makePlugin();
  // Before a start there is no core to switch, and the call must fail with an answer rather than
  // wait.
  EXPECT_EQ(call("select", Map{{"tag", "exit-a"}}).error,
            (toolkit::MethodError{"select_failed", "the tunnel is not running", {}}));

  std::string logAtConnected;
  onEvent_ = [&](const Value& e) {
    if (text(e, "state") == "connected") logAtConnected = coreLog();
  };
  ASSERT_FALSE(call("start", startArguments("exit-b")).error);
  // The log taken at "connected" already has the switch, so the application is never told it is
  // connected while traffic still leaves through the default exit.
  EXPECT_NE(logAtConnected.find("selected exit-b in karvo"), std::string::npos) << logAtConnected;

  const size_t eventsBefore = events("status").size();
  const Seen selected = call("select", Map{{"tag", "exit-a"}, {"clashPort", "ignored"}});
  EXPECT_FALSE(selected.error);
  EXPECT_NE(coreLog().find("selected exit-a in karvo"), std::string::npos);
  EXPECT_EQ(events("status").size(), eventsBefore);  // select publishes nothing

  const Seen unknown = call("select", Map{{"tag", "nowhere"}});
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code, "select_failed");
  // rfind with position 0 tests for a prefix. The status code after it is left open.
  EXPECT_EQ(unknown.error->message.rfind("clash api: HTTP ", 0), 0u) << unknown.error->message;
}

TEST_F(EngineChannelTest, StatisticsEverySecondWithDeltasThatAddUpAndNoneAfterStop) {
  startHelper();
  makePlugin();
  ASSERT_FALSE(call("start", startArguments()).error);
  // Five events at one-second spacing need a little over four seconds; 8 s leaves room for a slow
  // start.
  ASSERT_TRUE(waitFor([&] { return events("stats").size() >= 5; }, 8s));
  const std::vector<Seen> stats = events("stats");
  for (size_t i = 1; i < 5; ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(stats[i].at - stats[i - 1].at);
    EXPECT_NEAR(static_cast<double>(gap.count()), 1000.0, 100.0)
        << "between " << i - 1 << " and " << i;
  }
  int64_t up = 0;
  int64_t down = 0;
  // Starts at 1 because the first event's delta is already in its own total. With totals 100, 150
  // and 210 the later deltas are 50 and 60, and their sum 110 equals 210 - 100.
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_GE(number(stats[i].value, "up"), 0);
    up += number(stats[i].value, "up");
    down += number(stats[i].value, "down");
  }
  EXPECT_EQ(up, number(stats[4].value, "totalUp") - number(stats[0].value, "totalUp"));
  EXPECT_EQ(down, number(stats[4].value, "totalDown") - number(stats[0].value, "totalDown"));
  EXPECT_GT(down, 0);

  ASSERT_FALSE(call("stop").error);
  const size_t after = events("stats").size();
  // Longer than one period, so a timer left running would have fired at least once.
  QTest::qWait(1500);
  EXPECT_EQ(events("stats").size(), after);
}

TEST_F(EngineChannelTest, KilledCoreEndsTheTunnelWithinTwoSeconds) {
  startHelper();
  makePlugin();
  ASSERT_FALSE(call("start", startArguments()).error);
  ASSERT_TRUE(waitFor([&] { return !events("stats").empty(); }, 3s));
  const int64_t pid = corePid();
  ASSERT_GT(pid, 0);
  const auto killedAt = Clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

  // The wait is longer than the limit checked below, so a late event fails with its measured time
  // and not merely as missing.
  ASSERT_TRUE(waitFor([&] { return statusStates().back() == "error:the tunnel stopped"; }, 5s));
  // Uses the time at which the event was recorded, which leaves out the delay of the polling wait.
  const auto took = events("status").back().at - killedAt;
  EXPECT_LT(took, 2500ms);
  const size_t statsSeen = events("stats").size();
  QTest::qWait(1500);
  EXPECT_EQ(events("stats").size(), statsSeen);
  // The reason outlives the event: a later status call still reports it.
  EXPECT_EQ(text(call("status").value, "error"), "the tunnel stopped");
}

TEST_F(EngineChannelTest, CoreFailingAtStartIsReportedAtOnceAndTheFileIsGone) {
  // Makes the fake core exit during its start.
  startHelper({"FAKE_SING_BOX_FAIL_START=3"});
  makePlugin();
  // A link planted where the file goes: its target must survive untouched.
  std::filesystem::create_directories(configDir());
  const std::string target = data_->path() + "/precious";
  ostrel::testing::writeFile(target, "keep me", 0600);
  std::filesystem::create_symlink(target, configPath());

  const auto t0 = Clock::now();
  const Seen answer = call("start", startArguments());
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "start_failed");
  EXPECT_EQ(answer.error->message.rfind("sing-box exited (", 0), 0u) << answer.error->message;
  EXPECT_NE(answer.error->message.find(") — see " + coreLogPath()), std::string::npos)
      << answer.error->message;
  // The exit itself must be noticed. Waiting for the control API to time out would take far longer
  // than a second.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(statusStates(),
            (std::vector<std::string>{"connecting", "error:" + answer.error->message}));
  // Writing through the planted link would have changed this file. The plugin has to replace the
  // link, not follow it.
  EXPECT_EQ(ostrel::testing::readFile(target), "keep me");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(configPath())));
}

TEST_F(EngineChannelTest, SlowControlApiTimesOutAndTheCoreIsStopped) {
  // The API answers only after 6 s, which is longer than the plugin waits, while the core process
  // itself stays alive.
  startHelper({"FAKE_SING_BOX_API_DELAY_MS=6000"});
  makePlugin();
  const Seen answer = call("start", startArguments(), 25s);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "start_failed");
  EXPECT_EQ(answer.error->message, "timed out waiting for the clash api");
  EXPECT_EQ(statusStates().back(), "error:timed out waiting for the clash api");
  // A failed start must not leave a core running that the application believes is down.
  EXPECT_EQ(corePid(), 0);
}

TEST_F(EngineChannelTest, CoreIgnoringSigtermIsStoppedInAboutThreeSecondsWithNoOrphan) {
  startHelper({"FAKE_SING_BOX_IGNORE_SIGTERM=1"});
  makePlugin();
  ASSERT_FALSE(call("start", startArguments()).error);
  const int64_t pid = corePid();
  ASSERT_GT(pid, 0);
  const auto t0 = Clock::now();
  const Seen stopped = call("stop");
  const auto took = Clock::now() - t0;
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(statusStates().back(), "disconnected");
  // The lower bound shows that the core was given its time to end by itself, the upper one that it
  // was then ended by force.
  EXPECT_GT(took, 2500ms);
  EXPECT_LT(took, 4500ms);
  // Asks the system about the process, since the daemon could have forgotten a core that still
  // runs.
  EXPECT_TRUE(waitFor([&] { return !ostrel::testing::processAlive(static_cast<pid_t>(pid)); }, 2s));
}

TEST_F(EngineChannelTest, StatusesOfANumberedStartCarryItsNumberAndOthersNone) {
  startHelper({"FAKE_SING_BOX_FAIL_START=3"});
  makePlugin();
  Map failing = startArguments().asMap();
  // The map holds 64-bit integers, and the number comes back as one in the statuses of this start.
  failing["startId"] = int64_t{7};
  ASSERT_TRUE(call("start", failing).error);
  ASSERT_FALSE(call("stop").error);
  const std::vector<Seen> statuses = events("status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(text(statuses[0].value, "state"), "connecting");
  EXPECT_EQ(text(statuses[1].value, "state"), "error");
  EXPECT_EQ(number(statuses[0].value, "startId"), 7);
  EXPECT_EQ(number(statuses[1].value, "startId"), 7);
  // The stop is no start's outcome.
  EXPECT_EQ(text(statuses[2].value, "state"), "disconnected");
  EXPECT_EQ(statuses[2].value.find("startId"), nullptr);
}

TEST_F(EngineChannelTest, WithoutTheHelperStartFailsAtOnceWithoutConnecting) {
  makePlugin();  // no daemon: no socket file
  const auto t0 = Clock::now();
  const Seen answer = call("start", startArguments());
  // A missing socket is reported at once, without any retry or waiting for a connection.
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(answer.error,
            (toolkit::MethodError{"helper_missing", "the KARVO helper is not installed", {}}));
  // The only status is the error: "connecting" is not published when there is nothing to connect
  // through.
  EXPECT_EQ(statusStates(), (std::vector<std::string>{"error:the KARVO helper is not installed"}));

  // Without the daemon the helper's status is null rather than an error, and stop still succeeds,
  // so the application can call both at any time.
  EXPECT_TRUE(call("helperStatus").value.isNull());
  EXPECT_FALSE(call("stop").error);
  EXPECT_EQ(statusStates().back(), "disconnected");
  EXPECT_EQ(call("prepare").value, Value(true));
}

TEST_F(EngineChannelTest, BadArgumentsAndUnknownMethodsAreAnsweredWithoutEvents) {
  makePlugin();
  EXPECT_EQ(call("start", Map{{"selected", "auto"}}).error,
            (toolkit::MethodError{"bad_args", "start requires a config", {}}));
  EXPECT_EQ(call("start", Value("not a map")).error,
            (toolkit::MethodError{"bad_args", "start requires a config", {}}));
  EXPECT_EQ(call("select", Map{{"tag", 5}}).error,
            (toolkit::MethodError{"bad_args", "select requires a tag", {}}));
  EXPECT_TRUE(call("engineLog").notImplemented);
  EXPECT_TRUE(call("reboot").notImplemented);
  // Rejected calls leave the published state alone, so listeners see nothing.
  EXPECT_TRUE(events().empty());
}

TEST_F(EngineChannelTest, NewPluginReconcilesWithARunningCore) {
  startHelper();
  makePlugin();
  ASSERT_FALSE(call("start", startArguments()).error);
  // Only the plugin is replaced; the fixture keeps the daemon, and with it the core, running.
  makePlugin();  // the application started again; the daemon still runs the core
  seen_.clear();
  const Seen status = call("status");
  // With the control port the daemon names for the core, so that the app can reach its API.
  EXPECT_EQ(withoutBlocking(status.value),
            Value(Map{{"state", "connected"}, {"controlPort", static_cast<int64_t>(port_)}}));
  // The status call found a state this plugin did not know, so it publishes it once. The event,
  // unlike the answer, has no control port.
  ASSERT_EQ(events("status").size(), 1u);
  EXPECT_EQ(withoutBlocking(events("status")[0].value),
            Value(Map{{"type", "status"}, {"state", "connected"}}));
  // No control-API client without a start of this plugin.
  EXPECT_EQ(call("select", Map{{"tag", "exit-a"}}).error->message, "the tunnel is not running");

  ASSERT_FALSE(call("stop").error);
  seen_.clear();
  // The user's stop drops any block.
  EXPECT_EQ(call("status").value, Value(Map{{"state", "disconnected"}, {"blocking", false}}));
  // The state has not changed since the stop, so asking again publishes nothing.
  EXPECT_TRUE(events().empty());
}

TEST_F(EngineChannelTest, StartPortGivenAsTextMeansNoControlApi) {
  startHelper();
  makePlugin();
  Value args = startArguments();
  Map map = args.asMap();
  // Text is not converted to a number, so the plugin has no port to ask and the start can only
  // time out, although the core's API is up.
  map["clashPort"] = std::to_string(port_);
  const Seen answer = call("start", map, 25s);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->message, "timed out waiting for the clash api");
}

}  // namespace
}  // namespace karvo::engine::testing
