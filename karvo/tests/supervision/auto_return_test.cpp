// Automatic return over the scripted engine with time moved by hand: the whole all-dead, give-up
// and return story, the delay table, a drop of the engine, the user taking over at each point
// (also during automatic return's own connect), the foreground, and the automatic exit location.
#include <gmock/gmock.h>

#include "supervision_harness.h"

namespace karvo {
namespace {

using testing::deliver;
using ::testing::ElementsAre;
using testing::Harness;
using namespace std::chrono_literals;

std::vector<std::string> matching(const Harness& h, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : h.lines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Seconds from `from` to each moment.
std::vector<int64_t> secondsFrom(const QDateTime& from, const std::vector<QDateTime>& moments) {
  std::vector<int64_t> out;
  for (const QDateTime& moment : moments) out.push_back(from.secsTo(moment));
  return out;
}

TEST(AutoReturn, AllDeadGiveUpAndReturn) {
  Harness h;
  h.supervisors->start();
  int dropped = 0;
  int returned = 0;
  QObject::connect(h.supervisors.get(), &Supervisors::tunnelDropped, [&] { ++dropped; });
  QObject::connect(h.supervisors.get(), &Supervisors::tunnelReturned, [&] { ++returned; });
  h.userConnect();
  const QDateTime connectedAt = h.scheduler.now();
  const int64_t userActions = h.controller->userActionCount();
  QDateTime gaveUpAt;
  QObject::connect(h.supervisors.get(), &Supervisors::watchdogGaveUpChanged, [&] {
    if (h.supervisors->watchdogGaveUp() && !gaveUpAt.isValid()) gaveUpAt = h.scheduler.now();
  });
  h.killAll();
  // The first tick at 3 min: all dead twice, the restart, still dead twice, give up.
  h.pass(3min + 20s);
  ASSERT_TRUE(h.supervisors->watchdogGaveUp());
  // 180 s to the tick, 10 s to confirm, 10 s to confirm again after the restart.
  EXPECT_EQ(connectedAt.secsTo(gaveUpAt), 200);
  EXPECT_EQ(h.supervisors->lastOutcome(), "gaveUp");
  EXPECT_EQ(h.count("start"), 2u);
  EXPECT_EQ(h.controller->userActionCount(), userActions);
  const QDateTime restartAt = *h.watchdog().lastRestartAt();
  EXPECT_EQ(h.supervisors->coolingDownUntil(), restartAt.addSecs(900));
  EXPECT_EQ(dropped, 1);

  // No server answers: tries at 1, 2 and 5 minutes after each other.
  h.pass(8min + 10s);
  EXPECT_THAT(secondsFrom(gaveUpAt, h.reachabilityAskedAt), ElementsAre(60, 180, 480));
  EXPECT_THAT(
      matching(h, "info auto-return: next try"),
      ElementsAre("info auto-return: next try in 1 min", "info auto-return: next try in 2 min",
                  "info auto-return: next try in 5 min", "info auto-return: next try in 10 min"));
  EXPECT_TRUE(h.supervisors->watchdogGaveUp());
  EXPECT_EQ(h.count("start"), 2u);
  EXPECT_EQ(dropped, 1);

  // The exits come back: the fourth try reconnects and confirms.
  h.dead.clear();
  h.serversReachable = true;
  h.pass(10min);
  EXPECT_EQ(h.state(), TunnelState::connected);
  EXPECT_EQ(h.count("start"), 3u);
  EXPECT_TRUE(h.logged("info auto-return: back after 4 tries via healthy (exits alive via de-1)"))
      << ::testing::PrintToString(h.lines());
  EXPECT_FALSE(h.supervisors->watchdogGaveUp());
  EXPECT_FALSE(h.supervisors->coolingDownUntil().has_value());
  EXPECT_FALSE(h.watchdog().lastRestartAt().has_value());
  EXPECT_EQ(h.autoReturn().tries(), 0);
  EXPECT_FALSE(h.autoReturn().active());
  EXPECT_EQ(h.controller->userActionCount(), userActions);
  EXPECT_EQ(returned, 1);
}

TEST(AutoReturn, TheDelayTableStopsGrowingAtFifteenMinutes) {
  Harness h;
  h.watchdog().markGaveUp();
  const QDateTime start = h.scheduler.now();
  h.pass(60s + 120s + 300s + 600s + 900s + 900s);
  EXPECT_THAT(secondsFrom(start, h.reachabilityAskedAt),
              ElementsAre(60, 180, 480, 1080, 1980, 2880));
  std::vector<std::chrono::seconds> delays;
  for (int tries = 0; tries < 7; ++tries) delays.push_back(AutoReturn::delayFor(tries));
  EXPECT_THAT(delays, ElementsAre(60s, 120s, 300s, 600s, 900s, 900s, 900s));
}

TEST(AutoReturn, ACoreThatDiesIsBroughtBackAfterOneTry) {
  Harness h;
  h.userConnect();
  h.engine.publish(TunnelStatus{TunnelState::error, "the core exited", std::nullopt});
  deliver();
  EXPECT_TRUE(h.logged("warn auto-return: the tunnel stopped by itself"));
  EXPECT_TRUE(h.autoReturn().tryPending());
  h.serversReachable = true;
  h.pass(60s);
  EXPECT_EQ(h.state(), TunnelState::connected);
  EXPECT_EQ(h.count("start"), 2u);
  EXPECT_TRUE(h.logged("info auto-return: back after 1 tries via healthy (exits alive via de-1)"));
}

TEST(AutoReturn, TheUserFirstMeansNoTry) {
  Harness h;
  h.userConnect();
  h.engine.publish(TunnelStatus{TunnelState::error, "the core exited", std::nullopt});
  deliver();
  ASSERT_TRUE(h.autoReturn().tryPending());
  h.serversReachable = true;
  h.userConnect();
  EXPECT_FALSE(h.autoReturn().tryPending());
  EXPECT_FALSE(h.autoReturn().active());
  h.pass(20min);
  EXPECT_TRUE(h.reachabilityAskedAt.empty());
  EXPECT_EQ(h.count("start"), 2u);
}

TEST(AutoReturn, AnErrorAfterTheUserActedIsNotADrop) {
  Harness h;
  h.userConnect();
  h.startsFailWith("tls handshake failed");
  h.userConnect();  // the user's own start fails
  h.pass(5s);
  EXPECT_FALSE(h.logged("warn auto-return: the tunnel stopped by itself"));
  EXPECT_FALSE(h.autoReturn().active());
}

TEST(AutoReturn, TheForegroundRunsAPendingTryAtOnce) {
  Harness h;
  h.supervisors->start();
  const QDateTime start = h.scheduler.now();
  emit h.foreground.resumed();  // nothing armed: nothing happens
  h.watchdog().markGaveUp();
  h.pass(10s);
  emit h.foreground.resumed();
  deliver();
  EXPECT_THAT(secondsFrom(start, h.reachabilityAskedAt), ElementsAre(10));
  // The next try waits the next delay from the early one.
  h.pass(120s);
  EXPECT_THAT(secondsFrom(start, h.reachabilityAskedAt), ElementsAre(10, 130));
}

TEST(AutoReturn, AUserConnectDuringItsOwnConnectIsHandedOver) {
  Harness h;
  h.userConnect();
  h.killAll();
  h.watchdog().markGaveUp();
  h.serversReachable = true;
  // Automatic return's start stays at connecting; the user connects meanwhile and that fails.
  h.engine.startPublishes = {TunnelStatus{TunnelState::connecting, std::nullopt, std::nullopt}};
  h.engine.publish(TunnelStatus{});
  deliver();
  h.pass(60s);
  ASSERT_TRUE(h.autoReturn().reconnecting());
  h.startsFailWith("refused by the server");
  h.userConnect();
  h.pass(10s);
  EXPECT_FALSE(h.autoReturn().reconnecting());
  EXPECT_FALSE(h.autoReturn().active());
  EXPECT_FALSE(h.autoReturn().tryPending());
  EXPECT_FALSE(h.supervisors->watchdogGaveUp());
  ASSERT_TRUE(h.controller->connectFailure().has_value());
  EXPECT_EQ(h.controller->connectFailure()->message, "refused by the server");
  h.pass(30min);
  EXPECT_EQ(h.reachabilityAskedAt.size(), 1u) << ::testing::PrintToString(h.lines());
}

TEST(AutoReturn, ADegradedPathCountsAsBack) {
  Harness h;
  h.userConnect();
  h.watchdog().setBackoff(h.scheduler.now(), 2);
  h.engine.publish(TunnelStatus{TunnelState::error, "the core exited", std::nullopt});
  deliver();
  h.serversReachable = true;
  h.aliveHealth = PathHealth::degraded;
  h.pass(60s);
  EXPECT_EQ(h.state(), TunnelState::connected);
  EXPECT_TRUE(h.logged("info auto-return: back after 1 tries via degraded (exits alive via de-1)"));
  EXPECT_FALSE(h.watchdog().lastRestartAt().has_value());
  EXPECT_EQ(h.watchdog().restartStreak(), 0);
}

TEST(AutoExitLocation, FollowsTheAutoGroupsLeaf) {
  Harness h;
  EXPECT_EQ(h.supervisors->autoExitLocation(), "");
  EXPECT_EQ(h.leafAsked, 0);  // not connected: the core is not asked
  h.autoLeaf = "elsewhere-1";
  h.userConnect();
  const int asked = h.leafAsked;
  EXPECT_GE(asked, 1);
  EXPECT_EQ(h.supervisors->autoExitLocation(), "");
  h.pass(9s);
  EXPECT_EQ(h.leafAsked, asked + 3);  // unknown: asked again every 3 s
  h.autoLeaf = "nl-1";
  h.pass(3s);
  EXPECT_EQ(h.supervisors->autoExitLocation(), "nl");
  const int known = h.leafAsked;
  h.pass(29s);
  EXPECT_EQ(h.leafAsked, known);
  h.pass(1s);
  EXPECT_EQ(h.leafAsked, known + 1);  // known: every 30 s
  h.running.push_back(h.controller->disconnect(true));
  deliver();
  EXPECT_EQ(h.supervisors->autoExitLocation(), "");
  h.pass(60s);
  EXPECT_EQ(h.leafAsked, known + 1);
}

}  // namespace
}  // namespace karvo
