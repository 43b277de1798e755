// PlatformTunnelEngine against a scripted native end on the same messenger: what it sends, how it
// decodes events and answers, and what it remembers.
#include "platform_tunnel_engine.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <map>

#include "async/blocking_wait.h"
#include "event_channel.h"
#include "method_channel.h"

namespace karvo::engine {
namespace {

using toolkit::Map;
using toolkit::MethodCall;
using toolkit::MethodResultSink;
using toolkit::Value;
using Json = nlohmann::ordered_json;

// The native end: records calls and answers them as scripted; pushes events on request.
class ScriptedNative : public toolkit::StreamHandler {
 public:
  explicit ScriptedNative(toolkit::Messenger& messenger)
      : events_(messenger.platform(), "ostrel/engine/events") {
    // The channel object is a temporary, so the tests rely on the handler staying set on the
    // messenger after it has gone. The handler holds `this`, so the object must not move.
    toolkit::MethodChannel(messenger.platform(), "ostrel/engine")
        .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
          // Recorded before the lookup, so a method without a scripted answer still appears in the
          // list of calls.
          calls.push_back(call);
          // Looked up anew for each call, so a test can change an answer between two calls to the
          // same engine.
          auto it = answers.find(call.method);
          if (it == answers.end()) {
            result.notImplemented();
          } else {
            it->second(call, result);
          }
        });
    events_.setStreamHandler(this);
  }
  std::optional<toolkit::MethodError> onListen(const Value&, toolkit::EventSink sink) override {
    sink_ = sink;
    return std::nullopt;
  }
  std::optional<toolkit::MethodError> onCancel(const Value&) override {
    // Forgetting the sink is what lets listening() show that the app end has cancelled its
    // subscription.
    sink_.reset();
    return std::nullopt;
  }
  void push(const Value& event) {
    // A failed ASSERT returns from push() alone; the test is marked as failed but carries on. A
    // test therefore waits until the engine listens before it pushes.
    ASSERT_TRUE(sink_) << "nobody listens";
    sink_->success(event);
  }
  void pushError(const std::string& code, const std::string& message) {
    ASSERT_TRUE(sink_) << "nobody listens";
    sink_->error(code, message);
  }
  void answerWith(const std::string& method, Value v) {
    // The value is captured by copy, so the same answer can be given any number of times.
    answers[method] = [v](const MethodCall&, const MethodResultSink& r) { r.success(v); };
  }
  [[nodiscard]] bool listening() const { return sink_.has_value(); }
  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }

  std::vector<MethodCall> calls;
  std::map<std::string, std::function<void(const MethodCall&, const MethodResultSink&)>> answers;

 private:
  toolkit::EventChannel events_;
  std::optional<toolkit::EventSink> sink_;
};

class PlatformTunnelEngineTest : public ::testing::Test {
 protected:
  // The answers of a tunnel that works: true grants the permission, and a null result is a plain
  // success. Tests replace single entries to script a failure.
  void SetUp() override {
    native_.answerWith("prepare", true);
    native_.answerWith("start", Value());
    native_.answerWith("select", Value());
    native_.answerWith("stop", Value());
  }
  // Gives a null value for an absent argument, so absent and null look the same here; a test that
  // must tell them apart calls find() itself. The static is needed because a reference is
  // returned. A call index that does not exist throws.
  const Value& arg(size_t call, const char* key) {
    static const Value none;
    const Value* v = native_.calls.at(call).arguments.find(key);
    return v ? *v : none;
  }

  // Declared before native_, which is built on it and has to be destroyed first.
  toolkit::Messenger messenger_;
  ScriptedNative native_{messenger_};
};

TEST_F(PlatformTunnelEngineTest, StartSendsTheProfileAsCompactTextWithItsController) {
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  const Json profile = Json::parse(
      R"({"log": {"level": "warn"}, "experimental": {"clash_api": {"external_controller": "127.0.0.1:9091", "secret": "mine"}}})");
  blockingWait(engine.start(profile, {"exit-b"}));
  ASSERT_EQ(native_.methods(), (std::vector<std::string>{"prepare", "start"}));
  // This profile brings its own controller, so it has to go out unchanged: same members, same
  // order, no added spaces. The port and secret sent beside it are read from the profile.
  const std::string text = profile.dump();
  EXPECT_EQ(arg(1, "config"), Value(text));
  EXPECT_EQ(arg(1, "selected"), Value("exit-b"));
  EXPECT_EQ(arg(1, "clashPort"), Value(9091));
  EXPECT_EQ(arg(1, "clashSecret"), Value("mine"));
  EXPECT_EQ(native_.calls[1].arguments.find("startId"), nullptr);  // unnumbered
  // The digest is taken over the very text that was sent, so a comparison with a later profile
  // works only against the same compact form.
  EXPECT_EQ(engine.applied(), (AppliedProfile{profileDigest(text), "exit-b"}));
  EXPECT_TRUE(native_.listening());  // subscribed before the start went out
  ASSERT_TRUE(engine.clashApi());
  EXPECT_EQ(engine.clashApi()->port, 9091);
}

TEST_F(PlatformTunnelEngineTest, AStartNumberIsSentWithTheStart) {
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  blockingWait(engine.start(Json::parse(R"({"log": {}})"), {"auto", 12}));
  ASSERT_EQ(native_.methods(), (std::vector<std::string>{"prepare", "start"}));
  EXPECT_EQ(arg(1, "startId"), Value(int64_t{12}));
}

TEST_F(PlatformTunnelEngineTest, StartCarriesTheBlockAndOnlyAKeptStopSaysSo) {
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  // Each start makes two calls, prepare and start, so the starts are calls 1 and 3 and the stops
  // are calls 4 and 5. The first start leaves the block at its default, the second turns it off.
  blockingWait(engine.start(Json::parse(R"({"log": {}})"), {"auto", 0}));
  blockingWait(engine.start(Json::parse(R"({"log": {}})"), {"auto", 0, false}));
  blockingWait(engine.stop());
  blockingWait(engine.stop(StopBlock::keep));
  ASSERT_EQ(native_.methods(),
            (std::vector<std::string>{"prepare", "start", "prepare", "start", "stop", "stop"}));
  EXPECT_EQ(arg(1, "block"), Value(true));
  EXPECT_EQ(arg(3, "block"), Value(false));
  // The user's stop goes out as a stop always did; the plugin drops the block for it.
  EXPECT_EQ(arg(4, "keepBlock"), Value());
  EXPECT_EQ(arg(5, "keepBlock"), Value(true));
}

TEST_F(PlatformTunnelEngineTest, ProfilesWithoutControllerGetOneGeneratedSecretPerEngine) {
  PlatformTunnelEngine engine(messenger_.app(), "stored");
  blockingWait(engine.start(Json::parse(R"({"log":{}})"), {}));
  blockingWait(engine.start(Json::parse(R"({"dns":{}})"), {}));
  const Json first = Json::parse(arg(1, "config").asString());
  const Json second = Json::parse(arg(3, "config").asString());
  // The secret must come out the same in the text the core reads and in the argument beside it, or
  // the native end could not log in to the control API.
  const std::string secret = first["experimental"]["clash_api"]["secret"];
  EXPECT_EQ(secret.size(), 32u);
  // The secret handed to the constructor is not used for a start; the engine makes its own and
  // keeps it, so the second profile carries the same one.
  EXPECT_NE(secret, "stored");
  EXPECT_EQ(second["experimental"]["clash_api"]["secret"], secret);
  EXPECT_EQ(first["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  EXPECT_EQ(arg(1, "clashSecret"), Value(secret));
  EXPECT_EQ(arg(1, "selected"), Value("auto"));
}

TEST_F(PlatformTunnelEngineTest, RefusedPermissionSendsNothingMore) {
  // A null answer to prepare counts as a refusal. The start is then never sent, and nothing is
  // remembered as applied.
  native_.answerWith("prepare", Value());
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  try {
    blockingWait(engine.start(Json::object(), {}));
    ADD_FAILURE() << "no failure";
  } catch (const TunnelStateError& e) {
    EXPECT_STREQ(e.what(), "vpn permission denied");
  }
  EXPECT_EQ(native_.methods(), (std::vector<std::string>{"prepare"}));
  EXPECT_FALSE(engine.applied());
}

TEST_F(PlatformTunnelEngineTest, ErrorAnswersPropagateWithCodeAndMessage) {
  // A coded failure from the native end has to reach the caller with code and message apart, so
  // that the code can be acted on without reading the text.
  native_.answers["start"] = [](const MethodCall&, const MethodResultSink& r) {
    r.error("start_failed", "timed out waiting for the clash api");
  };
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  try {
    blockingWait(engine.start(Json::parse(R"({"log":{}})"), {"exit-a"}));
    ADD_FAILURE() << "no failure";
  } catch (const EnginePlatformError& e) {
    EXPECT_EQ(e.code(), "start_failed");
    EXPECT_EQ(e.message(), "timed out waiting for the clash api");
  }
  // What the start applied holds even though it failed.
  ASSERT_TRUE(engine.applied());
  EXPECT_EQ(engine.applied()->tag, "exit-a");
}

TEST_F(PlatformTunnelEngineTest, SelectSendsTheKnownControllerAndUpdatesApplied) {
  PlatformTunnelEngine engine(messenger_.app(), "stored");
  blockingWait(engine.select("exit-c"));
  // Nothing has been started yet, so the controller is the default port 9090 with the secret from
  // the constructor. The whole map is compared, so an additional argument would fail too.
  EXPECT_EQ(native_.calls[0].arguments,
            Value(Map{{"tag", "exit-c"}, {"clashPort", 9090}, {"clashSecret", "stored"}}));
  // Selecting an exit alone does not invent an applied profile: there is no digest to pair the tag
  // with.
  EXPECT_FALSE(engine.applied());

  blockingWait(engine.start(Json::parse(R"({"log":{}})"), {"exit-a"}));
  const std::string digest = engine.applied()->digest;
  blockingWait(engine.select("exit-b"));
  // After a start, a select replaces the tag and leaves the digest, because the profile in the
  // core is still the same.
  EXPECT_EQ(engine.applied(), (AppliedProfile{digest, "exit-b"}));

  native_.answers["select"] = [](const MethodCall&, const MethodResultSink& r) {
    r.error("select_failed", "the tunnel is not running");
  };
  EXPECT_THROW(blockingWait(engine.select("exit-z")), EnginePlatformError);
  // A refused select must not change the remembered tag: it stays "exit-b", the last one the
  // native end accepted.
  EXPECT_EQ(engine.applied()->tag, "exit-b");

  native_.answerWith("select", Value());
  // An engine with neither a stored secret nor a start behind it knows no controller, so it sends
  // the tag alone. It shares the messenger with the first engine, which is why the last recorded
  // call is the one examined.
  PlatformTunnelEngine fresh(messenger_.app(), std::nullopt);
  blockingWait(fresh.select("exit-d"));
  EXPECT_EQ(native_.calls.back().arguments, Value(Map{{"tag", "exit-d"}}));
}

TEST_F(PlatformTunnelEngineTest, ACoreFoundRunningIsAskedOnThePortTheDaemonNames) {
  PlatformTunnelEngine engine(messenger_.app(), "stored");
  // The core was started by someone else, so its port can be learned only from the status; the
  // secret still comes from the constructor.
  native_.answerWith("status", Value(Map{{"state", "connected"}, {"controlPort", 41234}}));
  (void)blockingWait(engine.refreshStatus());
  ASSERT_TRUE(engine.clashApi());
  EXPECT_EQ(engine.clashApi()->port, 41234);
  EXPECT_EQ(engine.clashApi()->secret, "stored");
  // Once this engine started a core, the port of that start's profile stands.
  blockingWait(engine.start(
      Json::parse(R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:5555",)"
                  R"("secret":"s"}}})"),
      {"exit-a"}));
  (void)blockingWait(engine.refreshStatus());
  // The scripted status still names 41234, so this shows that the port from the engine's own
  // profile outranks the one the daemon reports.
  EXPECT_EQ(engine.clashApi()->port, 5555);
}

TEST_F(PlatformTunnelEngineTest, StatusDecoding) {
  struct Case {
    const char* name;
    Value map;
    TunnelStatus expected;
  };
  // The last three digits are milliseconds and have to survive the decoding; the expected time is
  // in local time, like the decoded one.
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1765792800123).toLocalTime();
  // Members of the wrong type are dropped, not converted: "4" as startId leaves no number at all.
  // A missing "blocking" is kept apart from false, since unknown and off are different answers. An
  // unknown or absent state becomes an error that names it, with "null" for absent.
  const Case cases[] = {
      {"connected with since",
       Map{{"state", "connected"}, {"since", int64_t{1765792800123}}},
       {TunnelState::connected, std::nullopt, at}},
      {"since as text",
       Map{{"state", "connected"}, {"since", "1765792800123"}},
       {TunnelState::connected, std::nullopt, std::nullopt}},
      {"error with text",
       Map{{"state", "error"}, {"error", "the tunnel stopped"}},
       {TunnelState::error, "the tunnel stopped", std::nullopt}},
      {"empty error",
       Map{{"state", "error"}, {"error", ""}},
       {TunnelState::error, "", std::nullopt}},
      {"unknown",
       Map{{"state", "sleeping"}},
       {TunnelState::error, "unknown engine state: sleeping", std::nullopt}},
      {"absent", Map{}, {TunnelState::error, "unknown engine state: null", std::nullopt}},
      {"a start's number",
       Map{{"state", "connecting"}, {"startId", int64_t{4}}},
       {TunnelState::connecting, std::nullopt, std::nullopt, 4}},
      {"a start's number as text",
       Map{{"state", "connecting"}, {"startId", "4"}},
       {TunnelState::connecting, std::nullopt, std::nullopt}},
      {"blocking",
       Map{{"state", "error"}, {"error", "the tunnel stopped"}, {"blocking", true}},
       {TunnelState::error, "the tunnel stopped", std::nullopt, std::nullopt, true}},
      {"not blocking",
       Map{{"state", "disconnected"}, {"blocking", false}},
       {TunnelState::disconnected, std::nullopt, std::nullopt, std::nullopt, false}},
      {"blocking as text says nothing",
       Map{{"state", "disconnected"}, {"blocking", "true"}},
       {TunnelState::disconnected, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformTunnelEngine::decodeStatus(c.map), c.expected) << c.name;
  }
}

TEST_F(PlatformTunnelEngineTest, EventsBecomeStreamsAsynchronously) {
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  QSignalSpy statuses(&engine.statusStream(), &TunnelEngine::statusChanged);
  QSignalSpy stats(&engine, &TunnelEngine::statsReceived);
  // The subscription arrives through the event loop after construction, so the test has to wait
  // for it before the first push.
  ASSERT_TRUE(QTest::qWaitFor([&] { return native_.listening(); }, 5000));

  // This event and the next must vanish without a trace. Of the five sent, two become statuses
  // (connecting and the channel error) and one becomes stats, which are the counts awaited below.
  native_.push(Value("not a map"));
  native_.push(Map{{"type", "other"}});
  native_.push(Map{{"type", "status"}, {"state", "connecting"}});
  // The 5,000,000,000 does not fit in 32 bits, so it shows that the totals are carried in 64.
  // Plain and 64-bit integers are mixed on purpose of the decoding: both must be read.
  native_.push(Map{{"type", "stats"},
                   {"up", 500},
                   {"down", 200},
                   {"totalUp", 1500},
                   {"totalDown", int64_t{5'000'000'000}}});
  // An error on the channel becomes an error status with the message as its text; the code does
  // not appear in it.
  native_.pushError("boom", "event channel broke");
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 2 && stats.size() == 1; }, 5000));
  EXPECT_EQ(statuses[0][0].value<TunnelStatus>().state, TunnelState::connecting);
  EXPECT_EQ(statuses[1][0].value<TunnelStatus>(),
            (TunnelStatus{TunnelState::error, "event channel broke", std::nullopt}));
  EXPECT_EQ(stats[0][0].value<TunnelStats>(), (TunnelStats{500, 200, 1500, 5'000'000'000}));
  EXPECT_EQ(engine.currentStatus().error, "event channel broke");

  // Still subscribed after the error; gone after dispose.
  native_.push(Map{{"type", "status"}, {"state", "disconnected"}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.size() == 3; }, 5000));
  // After dispose the engine still answers refreshStatus() and updates its current status, but no
  // longer signals. The count of three below therefore has to stand.
  blockingWait(engine.dispose());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !native_.listening(); }, 5000));
  native_.answerWith("status", Map{{"state", "connected"}});
  const TunnelStatus refreshed = blockingWait(engine.refreshStatus());
  EXPECT_EQ(refreshed.state, TunnelState::connected);
  EXPECT_EQ(engine.currentStatus().state, TunnelState::connected);
  // An absence cannot be waited for, so the loop runs for a moment to let a stray signal arrive
  // before the count is checked.
  QTest::qWait(50);
  EXPECT_EQ(statuses.size(), 3);
}

TEST_F(PlatformTunnelEngineTest, RefreshStatusPublishesBeforeListenersHearIt) {
  native_.answerWith("status", Value());
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  std::optional<TunnelStatus> currentWhenHeard;
  // The engine is given as the context object, so the connection ends with it and the lambda
  // cannot run on a destroyed engine.
  QObject::connect(&engine.statusStream(), &TunnelEngine::statusChanged, &engine,
                   [&](const TunnelStatus&) { currentWhenHeard = engine.currentStatus(); });
  const TunnelStatus s = blockingWait(engine.refreshStatus());
  EXPECT_EQ(s, (TunnelStatus{TunnelState::error, "unknown engine state: null", std::nullopt}));
  EXPECT_FALSE(currentWhenHeard);  // delivered later, not inside the call
  // The listener runs in a later turn of the event loop. By then the current status is already the
  // new one, so a listener that asks the engine reads the same value it was sent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return currentWhenHeard.has_value(); }, 5000));
  EXPECT_EQ(*currentWhenHeard, s);
}

TEST_F(PlatformTunnelEngineTest, HelperStatusAndRecentLog) {
  PlatformTunnelEngine engine(messenger_.app(), std::nullopt);
  // Wrong types fall back to the defaults one member at a time: "yes" is not running and "12"
  // gives pid 0. The reply as a whole still counts as a status.
  native_.answerWith("helperStatus", Map{{"running", "yes"}, {"pid", "12"}});
  EXPECT_EQ(blockingWait(engine.helperStatus()), (HelperStatus{false, 0, ""}));
  native_.answerWith("helperStatus", Map{{"running", true}, {"pid", 12}, {"build", "2027"}});
  EXPECT_EQ(blockingWait(engine.helperStatus()), (HelperStatus{true, 12, "2027"}));
  native_.answerWith("helperStatus", Map{{"running", false}, {"blocking", true}});
  EXPECT_EQ(blockingWait(engine.helperStatus()), (HelperStatus{false, 0, "", true}));
  // A null reply and, further down, an error both give an empty result without throwing, so a
  // caller can treat them alike as "status unknown".
  native_.answerWith("helperStatus", Value());
  EXPECT_FALSE(blockingWait(engine.helperStatus()));
  native_.answers["helperStatus"] = [](const MethodCall&, const MethodResultSink& r) {
    r.error("x", "y");
  };
  EXPECT_FALSE(blockingWait(engine.helperStatus()));
  EXPECT_TRUE(blockingWait(engine.recentLog()).empty());  // not implemented natively
}

}  // namespace
}  // namespace karvo::engine
