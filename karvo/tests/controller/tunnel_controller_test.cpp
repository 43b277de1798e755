// The tunnel controller over the scripted engine: the start-failure table with its retries, cancel
// during the pause and after a late connect, a network flap with the session clock, and location
// changes in each state. Time moves only when a test advances the manual scheduler.
#include "state/tunnel_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>

#include "engine/fake_tunnel_engine.h"
#include "support/tunnel_test_support.h"

namespace karvo {
namespace {

using tunnel_test::MemoryPrefsStore;
using tunnel_test::ScriptedConnectivity;

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Runs the controller against a fake engine whose answers a test scripts beforehand. A test builds
// a Harness, sets startPublishes or an error, calls the controller and keeps the coroutine in the
// harness, then calls deliver() so that queued statuses reach the controller. Retries need the
// manual scheduler advanced and another deliver(), because nothing moves by itself. What happened
// is read back from the engine's recorded calls, the journal and the list of shown states. The
// application object must exist before events can be delivered, so the harness creates it first,
// with static arguments that live as long as it does.
void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_controller_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Delivers the engine's queued status events.
void deliver() {
  // Dispatches posted events without running an event loop, so no Qt timer fires here. The number
  // of passes is fixed: events that lead to further ones get several turns, yet the call always
  // ends.
  for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents();
}

// The tags have to match the outboundTags in manifestWith(). The order counts as well: the profile
// rejection case edits entry 2, which is de-1.
Json profileTemplate() {
  return Json::parse(R"({
    "outbounds": [
      {"type": "selector", "tag": "karvo", "outbounds": ["auto", "de-1", "nl-1"], "default": "auto"},
      {"type": "urltest", "tag": "auto", "outbounds": ["de-1", "nl-1"]},
      {"type": "trojan", "tag": "de-1", "server": "203.0.113.5", "server_port": 443,
       "password": "p", "tls": {"enabled": true, "server_name": "de.example.test"}},
      {"type": "trojan", "tag": "nl-1", "server": "203.0.113.6", "server_port": 443,
       "password": "p", "tls": {"enabled": true, "server_name": "nl.example.test"}}
    ],
    "route": {"final": "karvo"}
  })");
}

// Puts the given profile in place of the empty one and parses the result into the app's own type.
// The Dutch location lists nl-x, which the template profile lacks, before nl-1, so that a test can
// choose a location by a tag that is not its first.
AppManifest manifestWith(const Json& singbox) {
  Json m = Json::parse(R"({
    "schema": 1,
    "subscription": {"name": "t", "status": "active", "up": 0, "down": 0, "total": 0,
                     "expiresAt": 0, "resetAt": 0},
    "locations": [
      {"id": "de", "name": "Germany", "countryCode": "DE", "outboundTags": ["de-1"]},
      {"id": "nl", "name": "Netherlands", "countryCode": "NL", "outboundTags": ["nl-x", "nl-1"]}
    ],
    "profile": {"singboxVersion": "1.13.0", "singbox": {}},
    "links": [],
    "speedTest": {"url": "https://example.test/s", "maxBytes": 1},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/u"}
  })");
  m["profile"]["singbox"] = singbox;
  return AppManifest::fromJson(m);
}

const TunnelStatus kConnecting{TunnelState::connecting, std::nullopt, std::nullopt};

TunnelStatus connectedSince(const QDateTime& since) {
  return TunnelStatus{TunnelState::connected, std::nullopt, since};
}

TunnelStatus failed(std::string error) {
  return TunnelStatus{TunnelState::error, std::move(error), std::nullopt};
}

// Owns the controller and what it works with. The parts hold pointers to members and the lambdas
// capture this, so a harness must stay where it was built. The controller is declared after the
// engine, scheduler, journal, monitor and preferences, and so is destroyed before them.
struct Harness {
  Harness() {
    ensureEventLoop();
    monitor = std::make_unique<ConnectivityNetworkMonitor>(connectivity);
    prefs = std::make_unique<UserPrefsNotifier>(UserPrefs(), prefsStore);
    TunnelControllerParts parts;
    parts.engine = &engine;
    parts.network = monitor.get();
    parts.prefs = prefs.get();
    parts.journal = &journal;
    parts.scheduler = &scheduler;
    // Read at the time of the call, so a test can clear or replace the manifest after the harness
    // is built.
    parts.manifest = [this] { return manifest; };
    // Neither this lookup nor the next suspends, so they add no wait to an attempt.
    parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
      co_return std::nullopt;
    };
    parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{"198.51.100.1/32"};
    };
    parts.clashApiSecret = std::string(32, 's');
    controller = std::make_unique<TunnelController>(std::move(parts));
    // Records the sequence of states a screen would see, which the failure table checks for
    // anything shown too early.
    QObject::connect(controller.get(), &TunnelController::tunnelStateChanged,
                     [this] { shown.push_back(controller->tunnelState().state); });
  }

  [[nodiscard]] size_t starts() const {
    // Counts exact matches, so an entry such as "select:nl-1" is left out.
    return static_cast<size_t>(std::count(engine.calls.begin(), engine.calls.end(), "start"));
  }
  [[nodiscard]] std::vector<std::string> lines(EventLevel level) const {
    std::vector<std::string> out;
    for (const JournalEntry& entry : journal.entries()) {
      if (entry.level == level) out.push_back(entry.msg);
    }
    return out;
  }
  // Connects; the engine reports connecting, then connected since `since`.
  void connectedAfterStart(QDateTime since) {
    // Set before connect, since the start it leads to plays the script. The script stays for later
    // starts until a test replaces it.
    engine.startPublishes = {kConnecting, connectedSince(std::move(since))};
    // Held, not waited for: a connect in its retry pause goes on only when the test advances the
    // manual clock, so blocking here would hang.
    task.emplace(controller->connect());
    deliver();
  }
  void setOnline(bool online) {
    // Being offline is a list holding the kind none, not an empty list.
    connectivity->set(online ? ConnectionKinds{ConnectionKind::wifi}
                             : ConnectionKinds{ConnectionKind::none});
  }

  FakeTunnelEngine engine;
  ManualScheduler scheduler;
  EventJournal journal;
  std::shared_ptr<ScriptedConnectivity> connectivity = std::make_shared<ScriptedConnectivity>();
  std::shared_ptr<MemoryPrefsStore> prefsStore = std::make_shared<MemoryPrefsStore>();
  std::unique_ptr<ConnectivityNetworkMonitor> monitor;
  std::unique_ptr<UserPrefsNotifier> prefs;
  std::optional<AppManifest> manifest = manifestWith(profileTemplate());
  std::unique_ptr<TunnelController> controller;
  std::optional<QCoro::Task<>> task;
  std::vector<TunnelState> shown;
};

// Without a manifest a connect is not even counted: both counters stay at zero and the journal
// stays empty.
TEST(TunnelController, NoManifestChangesNothing) {
  Harness h;
  h.manifest.reset();
  h.task.emplace(h.controller->connect());
  deliver();
  EXPECT_TRUE(h.journal.entries().empty());
  EXPECT_EQ(h.controller->attemptGeneration(), 0);
  EXPECT_EQ(h.controller->userActionCount(), 0);
  EXPECT_FALSE(h.controller->attemptInFlight());
  EXPECT_TRUE(h.engine.calls.empty());
}

TEST(TunnelController, StartFailureTable) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setUp;
    // Starts that reach the engine in total: 3 is the first one and two retries, 0 a failure
    // before any start.
    size_t starts;
    ConnectFailure failure;
    std::vector<std::string> errors;  // journal error lines
  };
  // The cases differ in where the attempt breaks. While online, an engine failure is retried; when
  // offline, refused permission or a rejected profile, there is no retry. A non-empty errors list
  // marks the case whose reason is known only at run time, which the checks below treat
  // separately.
  const std::vector<Case> cases = {
      {"online: the engine fails three times",
       [](Harness& h) {
         h.engine.startPublishes = {kConnecting, failed("tls handshake failed")};
       },
       3,
       {ConnectFailureKind::connection, "tls handshake failed", true},
       {}},
      {"online: the engine stops after connecting, without a reason",
       [](Harness& h) {
         // The second status carries no error, so the expected text "the engine stopped" is not
         // something the script supplied.
         h.engine.startPublishes = {kConnecting, TunnelStatus{}};
       },
       3,
       {ConnectFailureKind::connection, "the engine stopped", true},
       {}},
      {"offline: one start",
       [](Harness& h) {
         h.setOnline(false);
         // The error has a code and a message; the expected failure text is the message, without
         // the code.
         h.engine.startError =
             std::make_exception_ptr(EnginePlatformError("E_START", "no route to helper"));
       },
       1,
       {ConnectFailureKind::offline, "no route to helper", true},
       {}},
      {"permission refused: no start reaches the engine",
       [](Harness& h) { h.engine.prepareAnswer = false; },
       0,
       {ConnectFailureKind::permission, "vpn permission denied", true},
       {}},
      {"profile rejected: no start",
       [](Harness& h) {
         Json bad = profileTemplate();
         // Entry 2 is the de-1 outbound. With this type the profile is refused before the engine
         // is asked to start.
         bad["outbounds"][2]["type"] = "tor";
         h.manifest = manifestWith(bad);
       },
       0,
       {ConnectFailureKind::connection, "", false},
       {"profile rejected: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setUp(h);
    h.task.emplace(h.controller->connect());
    deliver();
    // The first start has already failed by now, yet the state must still be connecting, as a
    // retry is pending.
    if (c.starts > 1) {
      EXPECT_EQ(h.controller->tunnelState().state, TunnelState::connecting);
    }
    // With three starts this runs for pause 1 and 2. After 899 ms the count must still equal
    // pause; one more millisecond brings the next start. With zero or one start the loop is
    // skipped.
    for (size_t pause = 1; pause < c.starts; ++pause) {
      ASSERT_EQ(h.starts(), pause);
      h.scheduler.advance(milliseconds(899));
      deliver();
      EXPECT_EQ(h.starts(), pause) << "a retry came before 900 ms";
      EXPECT_TRUE(h.controller->attemptInFlight());
      h.scheduler.advance(milliseconds(1));
      deliver();
    }
    // Well past another 900 ms pause, so a retry beyond the expected number would show up in the
    // count.
    h.scheduler.advance(seconds(10));
    deliver();
    EXPECT_EQ(h.starts(), c.starts);
    EXPECT_FALSE(h.controller->attemptInFlight());
    ASSERT_TRUE(h.controller->connectFailure().has_value());
    const ConnectFailure failure = *h.controller->connectFailure();
    EXPECT_EQ(failure.kind, c.failure.kind);
    EXPECT_EQ(failure.retryable, c.failure.retryable);
    // Until the failure, the screens saw nothing but "connecting".
    ASSERT_FALSE(h.shown.empty());
    // Leaves out the last entry, which belongs to the failure itself. With a single entry the
    // range is empty and passes; the assertion before it keeps end() - 1 valid.
    EXPECT_TRUE(std::all_of(h.shown.begin(), h.shown.end() - 1,
                            [](TunnelState s) { return s == TunnelState::connecting; }));
    std::vector<std::string> warns = h.lines(EventLevel::warn);
    // One warning for the whole attempt: with three failed starts, the first two leave no warning
    // of their own.
    ASSERT_EQ(warns.size(), 1u);
    if (c.errors.empty()) {
      EXPECT_EQ(failure.message, c.failure.message);
      EXPECT_EQ(warns[0], "connect failed (" + std::string(connectFailureKindName(c.failure.kind)) +
                              "): " + c.failure.message);
      EXPECT_TRUE(h.lines(EventLevel::error).empty());
    } else {
      // The reason follows the lead-in once, in the failure as in the journal.
      const std::vector<std::string> errors = h.lines(EventLevel::error);
      ASSERT_EQ(errors.size(), 1u);
      // rfind from position 0 can match only at the start, so this is a prefix test. It has to
      // hold before the prefix is cut off to get the reason.
      ASSERT_EQ(errors[0].rfind("profile rejected: ", 0), 0u) << errors[0];
      const std::string reason = errors[0].substr(std::string("profile rejected: ").size());
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(failure.message, "This subscription's profile is not supported: " + reason);
      // Searches again from one past the first match; finding nothing means the phrase occurs
      // once, so the lead-in was not added twice.
      EXPECT_EQ(failure.message.find("not supported", failure.message.find("not supported") + 1),
                std::string::npos);
    }
    // Retries belong to the same user request, so three starts still leave a single connect line.
    EXPECT_EQ(h.lines(EventLevel::info), std::vector<std::string>{"connect: auto"});
  }
}

TEST(TunnelController, CancelDuringThePauseEndsTheAttempt) {
  Harness h;
  h.engine.startPublishes = {kConnecting, failed("timeout")};
  h.task.emplace(h.controller->connect());
  deliver();
  ASSERT_EQ(h.starts(), 1u);
  ASSERT_EQ(h.controller->tunnelState().state, TunnelState::connecting);
  // Taken before the cancel, so the checks below measure only what the cancels add.
  const int64_t actions = h.controller->userActionCount();

  h.task.emplace(h.controller->cancel());
  // Checked without deliver(): the cancel must show the new state at once, not when the engine
  // answers.
  EXPECT_EQ(h.controller->tunnelState().state, TunnelState::disconnected);
  EXPECT_FALSE(h.controller->attemptInFlight());
  EXPECT_EQ(h.controller->userActionCount(), actions + 1);
  // Longer than the 900 ms pause, so a retry that outlived the cancel would start the engine here.
  h.scheduler.advance(seconds(5));
  deliver();
  EXPECT_EQ(h.starts(), 1u);
  EXPECT_FALSE(h.controller->connectFailure().has_value());
  EXPECT_FALSE(h.controller->attemptInFlight());
  EXPECT_EQ(h.controller->tunnelState().state, TunnelState::disconnected);
  EXPECT_THAT(h.lines(EventLevel::info), ElementsAre("connect: auto", "connect cancelled"));

  // Cancel outside connecting and reconnecting does nothing, and is no user action.
  h.task.emplace(h.controller->cancel());
  EXPECT_EQ(h.controller->userActionCount(), actions + 1);
  // The one stop comes from the first cancel; the second reached the engine with nothing.
  EXPECT_EQ(std::count(h.engine.calls.begin(), h.engine.calls.end(), "stop"), 1);
}

TEST(TunnelController, AStartThatConnectsAfterACancelIsStoppedAgain) {
  Harness h;
  // Publishes no outcome, so the attempt is still in flight when the cancel comes.
  h.engine.startPublishes = {kConnecting};
  h.task.emplace(h.controller->connect());
  deliver();
  // The start completes just as the user cancels: its "connected" is already on its way.
  h.engine.publish(connectedSince(h.scheduler.now()));
  h.task.emplace(h.controller->cancel());
  EXPECT_EQ(h.controller->tunnelState().state, TunnelState::disconnected);
  deliver();
  // One stop from the cancel and one in answer to the "connected" that was queued before it and
  // delivered after it.
  EXPECT_EQ(std::count(h.engine.calls.begin(), h.engine.calls.end(), "stop"), 2);
  // The mark of the cancel is cleared once the late connect has been dealt with.
  EXPECT_FALSE(h.controller->cancelled());
  EXPECT_EQ(h.controller->tunnelState().state, TunnelState::disconnected);
  EXPECT_FALSE(h.controller->connectFailure().has_value());
}

// Only the user's own stop drops the daemon's block; a supervisor's stop keeps it while the
// preference asks for it, and every start carries the preference.
TEST(TunnelController, TheBlockGoesOnlyWhenTheUserStops) {
  Harness h;
  h.connectedAfterStart(h.scheduler.now());
  ASSERT_EQ(h.engine.startedOptions.size(), 1u);
  EXPECT_TRUE(h.engine.startedOptions[0].block);
  h.task.emplace(h.controller->disconnect(false));  // the watchdog's restart or give-up
  // The tunnel is already down after the previous call, yet the user's stop must still reach the
  // engine, because the block was kept.
  h.task.emplace(h.controller->disconnect(true));
  h.connectedAfterStart(h.scheduler.now());
  h.engine.startPublishes = {kConnecting};
  h.task.emplace(h.controller->connect());
  deliver();
  h.task.emplace(h.controller->cancel());
  // In order: the stop that was not the user's keeps the block, the user's disconnect drops it,
  // and so does the cancel.
  EXPECT_THAT(h.engine.stopBlocks, ElementsAre(StopBlock::keep, StopBlock::drop, StopBlock::drop));

  // Off: starts ask for no block and no stop keeps one.
  h.prefs->setBlockOnDrop(false);
  h.connectedAfterStart(h.scheduler.now());
  // Three connects above and this one make four, so index 3 is the start made with the preference
  // off.
  ASSERT_EQ(h.engine.startedOptions.size(), 4u);
  EXPECT_FALSE(h.engine.startedOptions[3].block);
  // The same call kept the block earlier; with the preference off it has to drop it.
  h.task.emplace(h.controller->disconnect(false));
  EXPECT_EQ(h.engine.stopBlocks.back(), StopBlock::drop);
}

TEST(TunnelController, BlockingFollowsTheDaemonsWordAndTurningItOffWhileDownDropsIt) {
  Harness h;
  EXPECT_FALSE(h.controller->blocking());
  h.connectedAfterStart(h.scheduler.now());
  TunnelStatus dropped = failed("the tunnel stopped");
  // The block travels on the status next to the state, so a failed tunnel can still report that it
  // blocks.
  dropped.blocking = true;
  h.engine.publish(dropped);
  deliver();
  EXPECT_TRUE(h.controller->blocking());
  // The block is a cell of its own; the derived state carries only the state.
  EXPECT_EQ(h.controller->tunnelState(), failed("the tunnel stopped"));
  // A status that says nothing of the block (a stop's, an older plugin's) leaves it.
  h.engine.publish(failed("again"));
  deliver();
  EXPECT_TRUE(h.controller->blocking());

  // Turned off while the block holds with the tunnel down: the user's stop drops it at once.
  const size_t stops = h.engine.stopBlocks.size();
  const int64_t actions = h.controller->userActionCount();
  h.prefs->setBlockOnDrop(false);
  deliver();
  ASSERT_EQ(h.engine.stopBlocks.size(), stops + 1);
  // No controller method was called here: the controller reacts to the preference change itself,
  // and the next check counts that as a user action.
  EXPECT_EQ(h.engine.stopBlocks.back(), StopBlock::drop);
  EXPECT_EQ(h.controller->userActionCount(), actions + 1);
  TunnelStatus open;
  // An explicit false ends the block, unlike a status that leaves the field unset.
  open.blocking = false;
  h.engine.publish(open);
  deliver();
  EXPECT_FALSE(h.controller->blocking());

  // While connected, turning it off waits for the next start: the running tunnel stays up.
  h.prefs->setBlockOnDrop(true);
  h.connectedAfterStart(h.scheduler.now());
  TunnelStatus up = connectedSince(h.scheduler.now());
  // Makes the block hold again, so that the tunnel being up is what sets this case apart from the
  // one above.
  up.blocking = true;
  h.engine.publish(up);
  deliver();
  const size_t stopsWhileUp = h.engine.stopBlocks.size();
  h.prefs->setBlockOnDrop(false);
  deliver();
  EXPECT_EQ(h.engine.stopBlocks.size(), stopsWhileUp);
  EXPECT_EQ(h.controller->tunnelState().state, TunnelState::connected);
}

TEST(TunnelController, ANetworkFlapFreezesTheSessionTime) {
  Harness h;
  const QDateTime since = h.scheduler.now();
  h.connectedAfterStart(since);
  ASSERT_EQ(h.controller->tunnelState(), connectedSince(since));
  EXPECT_FALSE(h.controller->attemptInFlight());
  h.scheduler.advance(seconds(10));
  EXPECT_EQ(h.controller->sessionClock().elapsed(), seconds(10));

  h.setOnline(false);
  // Checked without deliver(), as the change of connectivity reaches the controller directly. The
  // start time is kept, so the session can resume.
  EXPECT_EQ(h.controller->tunnelState(),
            (TunnelStatus{TunnelState::reconnecting, std::nullopt, since}));
  h.scheduler.advance(seconds(30));
  // The 30 seconds offline are not counted: the clock stays at 10, and 3 more seconds online make
  // 13 below.
  EXPECT_EQ(h.controller->sessionClock().elapsed(), seconds(10));

  h.setOnline(true);
  EXPECT_EQ(h.controller->tunnelState(), connectedSince(since));
  h.scheduler.advance(seconds(3));
  EXPECT_EQ(h.controller->sessionClock().elapsed(), seconds(13));
  // The engine was not started again: coming back online resumes the same session.
  EXPECT_EQ(h.starts(), 1u);

  h.task.emplace(h.controller->disconnect());
  deliver();
  EXPECT_EQ(h.controller->tunnelState().state, TunnelState::disconnected);
  EXPECT_EQ(h.controller->sessionClock().elapsed(), milliseconds(0));
}

TEST(TunnelController, SelectLocationInEachState) {
  {
    SCOPED_TRACE("the same tag");
    Harness h;
    h.prefs->setLocation("de-1");
    h.connectedAfterStart(h.scheduler.now());
    // Copies taken before the call, so that choosing the location already set can be shown to add
    // no engine call and no journal line.
    const auto calls = h.engine.calls;
    const auto lines = h.journal.entries().size();
    h.task.emplace(h.controller->selectLocation("de-1"));
    EXPECT_EQ(h.engine.calls, calls);
    EXPECT_EQ(h.journal.entries().size(), lines);
  }
  {
    SCOPED_TRACE("while connected");
    Harness h;
    h.connectedAfterStart(h.scheduler.now());
    h.task.emplace(h.controller->selectLocation("nl-1"));
    deliver();
    // A connected tunnel switches with a select call, and the start count stays at one.
    EXPECT_EQ(h.engine.calls.back(), "select:nl-1");
    EXPECT_EQ(h.starts(), 1u);
    EXPECT_EQ(h.prefs->value().location(), "nl-1");
    EXPECT_THAT(h.lines(EventLevel::info), ElementsAre("connect: auto", "location: nl-1"));
  }
  {
    SCOPED_TRACE("while connecting");
    Harness h;
    h.engine.startPublishes = {kConnecting};
    h.task.emplace(h.controller->connect());
    deliver();
    const int64_t generation = h.controller->attemptGeneration();
    // Replaced before the location changes, because that change starts the engine again and the
    // new start has to connect. The first start got no outcome.
    h.engine.startPublishes = {kConnecting, connectedSince(h.scheduler.now())};
    h.task.emplace(h.controller->selectLocation("nl-1"));
    deliver();
    EXPECT_EQ(h.starts(), 2u);
    EXPECT_EQ(h.engine.startedOptions.back().selected, "nl-1");
    // The restart is a new attempt with its own generation, so the first one can be told apart
    // from it.
    EXPECT_EQ(h.controller->attemptGeneration(), generation + 1);
    EXPECT_EQ(h.controller->tunnelState().state, TunnelState::connected);
    EXPECT_FALSE(h.controller->attemptInFlight());
  }
  {
    SCOPED_TRACE("a stale stored tag");
    Harness h;
    h.prefs->setLocation("gone-1");
    h.connectedAfterStart(h.scheduler.now());
    // The manifest does not know the tag, so the start uses "auto", while the stored choice is
    // left as it was.
    EXPECT_EQ(h.engine.startedOptions.back().selected, "auto");
    EXPECT_EQ(h.prefs->value().location(), "gone-1");
  }
  {
    SCOPED_TRACE("a second outbound tag of a location");
    Harness h;
    // nl-1 is second in the Dutch location's tag list, so looking at the first tag alone would
    // wrongly fall back to "auto".
    h.prefs->setLocation("nl-1");
    h.connectedAfterStart(h.scheduler.now());
    EXPECT_EQ(h.engine.startedOptions.back().selected, "nl-1");
  }
}

TEST(TunnelController, AnOlderStartsOutcomeDoesNotCompleteANewerAttempt) {
  Harness h;
  // Keeps the first start without an outcome, so that two starts are open at once below.
  h.engine.startPublishes = {kConnecting};
  h.task.emplace(h.controller->connect());
  deliver();
  // A second start while the first is still running in the engine.
  h.task.emplace(h.controller->selectLocation("nl-1"));
  deliver();
  ASSERT_EQ(h.starts(), 2u);
  const int64_t first = h.engine.startedOptions[0].startId;
  const int64_t second = h.engine.startedOptions[1].startId;
  // Both ids must be real and different, or the stamped statuses below could not be told apart.
  ASSERT_NE(first, 0);
  ASSERT_NE(first, second);

  TunnelStatus olderConnected = connectedSince(h.scheduler.now());
  // Stamped with the first start's id, so this "connected" must leave the newer attempt in flight.
  olderConnected.startId = first;
  h.engine.publish(olderConnected);
  deliver();
  EXPECT_TRUE(h.controller->attemptInFlight());
  EXPECT_FALSE(h.controller->connectFailure().has_value());

  // The newer start's own failure is not lost: it is retried like any other.
  h.engine.startPublishes = {kConnecting, failed("tls handshake failed")};
  TunnelStatus ownFailure = failed("tls handshake failed");
  ownFailure.startId = second;
  h.engine.publish(ownFailure);
  deliver();
  // Two pauses bring starts 3 and 4. Together with start 2 that makes three failed tries for the
  // newer attempt, after which it gives up.
  for (int i = 0; i < 2; ++i) {
    h.scheduler.advance(milliseconds(900));
    deliver();
  }
  EXPECT_EQ(h.starts(), 4u);
  EXPECT_EQ(h.controller->connectFailure(),
            (ConnectFailure{ConnectFailureKind::connection, "tls handshake failed", true}));
  EXPECT_FALSE(h.controller->attemptInFlight());
}

TEST(TunnelController, AFailingEngineCallBecomesARetryableFailure) {
  Harness h;
  h.connectedAfterStart(h.scheduler.now());
  // The error has a code but an empty message, so the failure and the journal line are expected to
  // show the code instead.
  h.engine.selectError = std::make_exception_ptr(EnginePlatformError("E_SELECT", ""));
  h.task.emplace(h.controller->selectLocation("nl-1"));
  EXPECT_EQ(h.controller->connectFailure(),
            (ConnectFailure{ConnectFailureKind::connection, "E_SELECT", true}));
  EXPECT_EQ(h.lines(EventLevel::warn), std::vector<std::string>{"engine call failed: E_SELECT"});
}

}  // namespace
}  // namespace karvo
