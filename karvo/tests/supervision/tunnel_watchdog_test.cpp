// The watchdog over the scripted engine with time moved by hand: the connected-age gate and the
// busy guard, a confirmation that saves the tunnel, the switch to automatic choice, the restart
// with its cooldown table, verdicts that never restart, and standing down when anybody else acts.
#include <gmock/gmock.h>

#include "supervision_harness.h"

namespace karvo {
namespace {

using testing::deliver;
using testing::Harness;
using namespace std::chrono_literals;

// Runs a check to its end (or until `limit` of scheduler time passed) and returns its outcome.
std::optional<WatchdogOutcome> checkNow(Harness& h, std::chrono::milliseconds limit = 120s) {
  std::optional<WatchdogOutcome> outcome;
  auto run = [&]() -> QCoro::Task<> {
    QCoro::Task<WatchdogOutcome> checking = h.watchdog().check();
    outcome = co_await std::move(checking);
  };
  QCoro::Task<> task = run();
  deliver();
  for (std::chrono::milliseconds waited{0}; !outcome && waited < limit; waited += 1s) h.pass(1s);
  return outcome;
}

void connectFor(Harness& h, std::chrono::seconds age) {
  h.userConnect();
  ASSERT_EQ(h.state(), TunnelState::connected);
  h.pass(age);
}

TEST(TunnelWatchdog, JudgesOnlyAfterAMinuteAndNeverTwiceAtOnce) {
  Harness h;
  connectFor(h, 59s);
  EXPECT_EQ(checkNow(h), WatchdogOutcome::idle);
  EXPECT_TRUE(h.probed.empty());  // no control-API request
  h.pass(1s);
  EXPECT_EQ(checkNow(h), WatchdogOutcome::healthy);
  EXPECT_TRUE(h.logged("info watchdog: healthy"));
  EXPECT_EQ(h.supervisors->lastOutcome(), "healthy");

  // A check waiting out its confirmation: further checks and ticks return idle, no second probe.
  h.killAll();
  std::optional<WatchdogOutcome> first;
  auto run = [&]() -> QCoro::Task<> {
    QCoro::Task<WatchdogOutcome> checking = h.watchdog().check();
    first = co_await std::move(checking);
  };
  QCoro::Task<> running = run();
  deliver();
  const size_t probes = h.probed.size();
  EXPECT_TRUE(h.watchdog().busy());
  EXPECT_EQ(checkNow(h, 0s), WatchdogOutcome::idle);
  EXPECT_EQ(checkNow(h, 0s), WatchdogOutcome::idle);
  EXPECT_EQ(h.probed.size(), probes);
  // The first check still comes to its own end.
  h.pass(120s);
  EXPECT_TRUE(first.has_value());
}

TEST(TunnelWatchdog, TheTickChecksEveryThreeMinutes) {
  Harness h;
  h.supervisors->start();
  connectFor(h, 179s);
  EXPECT_TRUE(h.probed.empty());
  h.pass(1s);
  EXPECT_THAT(h.probed, ::testing::ElementsAre("auto"));
  h.pass(180s);
  EXPECT_EQ(h.probed.size(), 2u);
}

TEST(TunnelWatchdog, AnExitBackWithinTheConfirmationChangesNothing) {
  Harness h;
  h.prefs->setLocation("de-1");
  connectFor(h, 60s);
  h.dead = {"de-1"};
  h.afterProbe = [&h] {
    h.dead.clear();
    h.afterProbe = nullptr;
  };
  EXPECT_EQ(checkNow(h), WatchdogOutcome::healthy);
  EXPECT_THAT(h.probed, ::testing::ElementsAre("de-1", "de-1"));
  EXPECT_EQ(h.count("start"), 1u);
  EXPECT_EQ(h.count("stop"), 0u);
  EXPECT_EQ(h.prefs->value().location(), "de-1");
}

TEST(TunnelWatchdog, ADeadSelectedExitMovesTheSelectorToAuto) {
  Harness h;
  h.prefs->setLocation("de-1");
  connectFor(h, 60s);
  h.dead = {"de-1"};
  EXPECT_EQ(checkNow(h), WatchdogOutcome::switchedToAuto);
  EXPECT_EQ(h.prefs->value().location(), "auto");
  EXPECT_EQ(h.count("select:auto"), 1u);
  EXPECT_EQ(h.count("start"), 1u);  // the same core runs on
  EXPECT_EQ(h.count("stop"), 0u);
  EXPECT_FALSE(h.logged("warn watchdog: every exit of de-1 dead"));
  EXPECT_TRUE(h.logged("info watchdog: switchedToAuto"));
}

TEST(TunnelWatchdog, AFailedSwitchRestartsInstead) {
  Harness h;
  h.prefs->setLocation("de-1");
  connectFor(h, 60s);
  h.dead = {"de-1"};
  h.engine.selectError = std::make_exception_ptr(std::runtime_error("selector gone"));
  // The restart brings the exit back.
  h.onRefresh = [&h] { h.dead.clear(); };
  EXPECT_EQ(checkNow(h), WatchdogOutcome::restarted);
  EXPECT_EQ(h.count("start"), 2u);
}

TEST(TunnelWatchdog, EveryExitDeadRestartsOnAFreshCatalogAndGivesUpWhenThatDoesNotHelp) {
  Harness h;
  connectFor(h, 60s);
  const int64_t userActions = h.controller->userActionCount();
  const QDateTime restartAt = h.scheduler.now();
  h.killAll();
  h.snapshot.fromCache = true;
  EXPECT_EQ(checkNow(h), WatchdogOutcome::gaveUp);
  EXPECT_THAT(h.refreshBudgets, ::testing::ElementsAre(15s));
  EXPECT_EQ(h.count("select:auto"), 0u);  // already on auto: no switch tried
  EXPECT_EQ(h.count("start"), 2u);
  EXPECT_EQ(h.count("stop"), 2u);  // the restart's disconnect, then the give-up's
  EXPECT_EQ(h.controller->userActionCount(), userActions);
  EXPECT_EQ(h.state(), TunnelState::disconnected);
  EXPECT_TRUE(h.supervisors->watchdogGaveUp());
  EXPECT_EQ(h.supervisors->coolingDownUntil(), restartAt.addSecs(15 * 60));
  EXPECT_EQ(h.watchdog().restartStreak(), 1);
  EXPECT_TRUE(h.logged("warn watchdog: every exit of auto dead"));
  EXPECT_TRUE(h.logged("warn watchdog: no fresh catalog, restarting on the cached one"));
  EXPECT_TRUE(h.logged("info watchdog: gaveUp"));
}

TEST(TunnelWatchdog, AnErrorAfterItsOwnReconnectGivesUp) {
  Harness h;
  connectFor(h, 60s);
  h.killAll();
  h.onRefresh = [&h] { h.startsFailWith("tls handshake failed"); };
  EXPECT_EQ(checkNow(h), WatchdogOutcome::gaveUp);
  EXPECT_TRUE(h.supervisors->watchdogGaveUp());
  EXPECT_EQ(h.state(), TunnelState::error);
}

TEST(TunnelWatchdog, CooldownTable) {
  struct Case {
    int streak;
    int minutesSinceRestart;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {1, 10, false}, {3, 50, false}, {3, 61, true}, {4, 119, false}, {4, 121, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "streak " << c.streak << ", " << c.minutesSinceRestart << " min");
    Harness h;
    connectFor(h, 60s);
    h.watchdog().setBackoff(h.scheduler.now().addSecs(-60 * c.minutesSinceRestart), c.streak);
    h.killAll();
    h.onRefresh = [&h] { h.dead.clear(); };  // a restart brings the exits back
    const std::optional<WatchdogOutcome> outcome = checkNow(h);
    EXPECT_EQ(outcome, c.restarts ? WatchdogOutcome::restarted : WatchdogOutcome::gaveUp);
    EXPECT_EQ(h.count("start"), c.restarts ? 2u : 1u);
    EXPECT_EQ(h.supervisors->watchdogGaveUp(), !c.restarts);
    if (c.restarts) {
      EXPECT_EQ(h.watchdog().restartStreak(), 0);  // the path came back healthy
    }
  }
  const std::vector<std::pair<int, int>> cooldowns = {{0, 15}, {1, 15},  {2, 30},
                                                      {3, 60}, {4, 120}, {9, 120}};
  Harness h;
  for (const auto& [streak, minutes] : cooldowns) {
    h.watchdog().setBackoff(h.scheduler.now(), streak);
    EXPECT_EQ(h.watchdog().cooldown(), std::chrono::minutes(minutes)) << "streak " << streak;
  }
}

TEST(TunnelWatchdog, VerdictsThatCannotBlameTheExitsNeverRestart) {
  for (ExitsVerdict verdict : {ExitsVerdict::unreachable, ExitsVerdict::unknown}) {
    SCOPED_TRACE(std::string(exitsVerdictName(verdict)));
    Harness h;
    connectFor(h, 60s);
    h.verdict = verdict;
    EXPECT_EQ(checkNow(h), WatchdogOutcome::unconfirmed);
    EXPECT_EQ(h.count("start"), 1u);
    EXPECT_EQ(h.count("stop"), 0u);
  }
}

TEST(TunnelWatchdog, StandsDownWhenAnybodyElseActs) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
  };
  const std::vector<Case> cases = {
      {"the user connects again", [](Harness& h) { h.userConnect(); }},
      {"the user disconnects",
       [](Harness& h) {
         h.running.push_back(h.controller->disconnect(true));
         deliver();
       }},
      {"the network changes",
       [](Harness& h) { h.connectivity->set(ConnectionKinds{ConnectionKind::mobile}); }},
      {"the location changes",
       [](Harness& h) {
         h.running.push_back(h.controller->selectLocation("nl-1"));
         deliver();
       }},
  };
  // During the confirmation wait, and during the catalog refresh before the restart.
  for (const Case& c : cases) {
    for (int moment = 0; moment < 2; ++moment) {
      SCOPED_TRACE(::testing::Message() << c.name << " at moment " << moment);
      Harness h;
      connectFor(h, 60s);
      h.killAll();
      std::vector<std::string> callsAfterAct;
      auto act = [&] {
        c.act(h);
        callsAfterAct = h.engine.calls;
      };
      if (moment == 0) {
        h.afterProbe = [&] {
          h.afterProbe = nullptr;
          act();
        };
      } else {
        h.onRefresh = act;
      }
      EXPECT_EQ(checkNow(h), WatchdogOutcome::idle);
      EXPECT_EQ(h.engine.calls, callsAfterAct);
      EXPECT_FALSE(h.supervisors->watchdogGaveUp());
    }
  }
}

TEST(TunnelWatchdog, ARestartSeenDuringTheRefreshIsLeftAlone) {
  Harness h;
  connectFor(h, 60s);
  h.killAll();
  h.onRefresh = [&h] {
    h.engine.publish(TunnelStatus{TunnelState::connecting, std::nullopt, std::nullopt});
    deliver();
    h.engine.publish(TunnelStatus{TunnelState::connected, std::nullopt, h.scheduler.now()});
    deliver();
  };
  EXPECT_EQ(checkNow(h), WatchdogOutcome::idle);
  EXPECT_EQ(h.count("stop"), 0u);
  EXPECT_EQ(h.count("start"), 1u);
}

// A core can run while nothing passes (a refused credential): each start that connects is judged
// at once, and a dead path goes the dead-exit way well within 15 s instead of staying "Connected".
TEST(TunnelWatchdog, AStartThatConnectsIsJudgedAtOnceAndADeadPathIsNotLeftConnected) {
  Harness h(true);
  h.prefs->setLocation("de-1");
  h.killAll();
  const QDateTime connectedAt = h.scheduler.now();
  h.userConnect();
  ASSERT_EQ(h.state(), TunnelState::connected);
  const int64_t userActions = h.controller->userActionCount();
  int waited = 0;
  while (!h.logged("warn watchdog: every exit of de-1 dead") && waited < 60) {
    h.pass(1s);
    ++waited;
  }
  EXPECT_LE(connectedAt.secsTo(h.scheduler.now()), 15);
  EXPECT_TRUE(h.logged("warn watchdog: connected, but nothing passes through de-1"));
  // Its own restart is judged by the same check, which then gives up; the block stays behind
  // every stop the user did not ask for.
  h.pass(60s);
  EXPECT_TRUE(h.logged("info watchdog: gaveUp"));
  EXPECT_EQ(h.state(), TunnelState::disconnected);
  EXPECT_TRUE(h.supervisors->watchdogGaveUp());
  EXPECT_EQ(h.count("start"), 2u);
  EXPECT_THAT(h.engine.stopBlocks, ::testing::ElementsAre(StopBlock::keep, StopBlock::keep));
  EXPECT_EQ(h.controller->userActionCount(), userActions);

  // The user connects again within the cooldown: the first judgement gives up at once.
  h.userConnect();
  h.pass(15s);
  EXPECT_EQ(h.count("start"), 3u);
  EXPECT_EQ(h.state(), TunnelState::disconnected);
  EXPECT_TRUE(h.supervisors->watchdogGaveUp());
}

TEST(TunnelWatchdog, AHealthyStartIsConfirmedAndAReconciledTunnelWaitsForTheTick) {
  Harness h(true);
  h.userConnect();
  h.pass(1s);
  EXPECT_THAT(h.probed, ::testing::ElementsAre("auto"));
  EXPECT_TRUE(h.logged("info watchdog: healthy"));
  EXPECT_EQ(h.count("stop"), 0u);

  // A "connected" without a time comes from the status query after a restart of the app, not
  // from a start: the periodic check judges that tunnel.
  h.engine.publish(TunnelStatus{TunnelState::disconnected, std::nullopt, std::nullopt});
  h.engine.publish(TunnelStatus{TunnelState::connected, std::nullopt, std::nullopt});
  h.pass(5s);
  EXPECT_EQ(h.probed.size(), 1u);
}

}  // namespace
}  // namespace karvo
