// The journal feed: each source's line and level, written once per change and not for the values
// current at start-up (the subscription snapshot excepted).
#include "diag/journal_feed.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "../fetch/catalog_server_process.h"
#include "engine/fake_tunnel_engine.h"
#include "network/network_monitor.h"

namespace karvo {
namespace {

using Line = std::pair<std::string, EventLevel>;

std::vector<Line> lines(const EventJournal& journal) {
  std::vector<Line> out;
  for (const JournalEntry& e : journal.entries()) out.emplace_back(e.msg, e.level);
  return out;
}

SubscriptionSnapshot snapshot(SubscriptionPhase phase, std::optional<std::string> message = {},
                              bool fromCache = false) {
  SubscriptionSnapshot s;
  s.phase = phase;
  s.message = std::move(message);
  s.fromCache = fromCache;
  return s;
}

TEST(JournalFeed, TunnelStatusLinesOncePerChange) {
  EventJournal journal;
  JournalFeed feed(journal);
  feed.start(snapshot(SubscriptionPhase::ready), FeedTunnelStatus{"disconnected", {}});
  feed.tunnelStatusChanged({"disconnected", {}});  // the start-up value: nothing
  feed.tunnelStatusChanged({"connecting", {}});
  feed.tunnelStatusChanged({"connecting", {}});
  feed.tunnelStatusChanged({"error", "the daemon is not running"});
  feed.tunnelStatusChanged({"error", "the daemon is not running"});
  feed.tunnelStatusChanged({"error", "timed out"});
  feed.tunnelStatusChanged({"connected", {}});
  EXPECT_EQ(lines(journal), (std::vector<Line>{
                                {"catalog ready", EventLevel::info},
                                {"tunnel connecting", EventLevel::info},
                                {"tunnel error: the daemon is not running", EventLevel::error},
                                {"tunnel error: timed out", EventLevel::error},
                                {"tunnel connected", EventLevel::info},
                            }));
}

TEST(JournalFeed, SnapshotLinesAndLevels) {
  struct Case {
    SubscriptionSnapshot snapshot;
    Line line;
  };
  const Case cases[] = {
      {snapshot(SubscriptionPhase::unreachable, "timed out", true),
       {"catalog unreachable (cache; timed out)", EventLevel::warn}},
      {snapshot(SubscriptionPhase::ready, {}, true), {"catalog ready (cache)", EventLevel::info}},
      {snapshot(SubscriptionPhase::loading), {"catalog loading", EventLevel::info}},
      {snapshot(SubscriptionPhase::empty), {"catalog empty", EventLevel::info}},
      {snapshot(SubscriptionPhase::legacyPending, "later"),
       {"catalog legacyPending (later)", EventLevel::info}},
      {snapshot(SubscriptionPhase::deleting), {"catalog deleting", EventLevel::info}},
      {snapshot(SubscriptionPhase::deleting, "failed"),
       {"catalog deleting (failed)", EventLevel::warn}},
      {snapshot(SubscriptionPhase::rejected, "bad profile"),
       {"catalog rejected (bad profile)", EventLevel::warn}},
      {snapshot(SubscriptionPhase::inactive), {"catalog inactive", EventLevel::warn}},
      {snapshot(SubscriptionPhase::deviceLimit), {"catalog deviceLimit", EventLevel::warn}},
      {snapshot(SubscriptionPhase::storageFailure), {"catalog storageFailure", EventLevel::warn}},
  };
  for (const Case& c : cases) {
    EventJournal journal;
    JournalFeed feed(journal);
    feed.start(c.snapshot);
    feed.snapshotChanged(c.snapshot);  // equal: nothing
    EXPECT_EQ(lines(journal), std::vector<Line>{c.line}) << c.line.first;
  }
}

TEST(JournalFeed, SnapshotWithOnlyANewManifestWritesNothing) {
  EventJournal journal;
  JournalFeed feed(journal);
  feed.start(snapshot(SubscriptionPhase::ready));
  SubscriptionSnapshot next = snapshot(SubscriptionPhase::ready);
  next.manifest.emplace(std::vector<Location>{}, Profile{}, AppInfo{});
  feed.snapshotChanged(next);
  feed.snapshotChanged(snapshot(SubscriptionPhase::ready, {}, true));
  EXPECT_EQ(lines(journal), (std::vector<Line>{{"catalog ready", EventLevel::info},
                                               {"catalog ready (cache)", EventLevel::info}}));
}

TEST(JournalFeed, ConnectivityAndUpdates) {
  EventJournal journal;
  JournalFeed feed(journal);
  feed.start(snapshot(SubscriptionPhase::empty), {}, true,
             FeedAppUpdate{FeedAppUpdate::Kind::none, "", false}, "idle");
  journal = EventJournal();
  feed.connectivityChanged(true);  // the start-up value
  feed.connectivityChanged(false);
  feed.connectivityChanged(false);
  feed.connectivityChanged(true);
  using Kind = FeedAppUpdate::Kind;
  feed.appUpdateChanged({Kind::none, "", false});  // the start-up value
  feed.appUpdateChanged({Kind::computing, "", false});
  feed.appUpdateChanged({Kind::failed, "", false});
  feed.appUpdateChanged({Kind::available, "2031", false});
  feed.appUpdateChanged({Kind::computing, "", false});
  feed.appUpdateChanged({Kind::available, "2031", false});
  feed.appUpdateChanged({Kind::available, "2031", true});
  feed.appUpdateChanged({Kind::none, "", false});
  feed.updatePhaseChanged("idle");
  feed.updatePhaseChanged("downloading");
  feed.updatePhaseChanged("downloading");
  feed.updatePhaseChanged("failed");
  feed.updatePhaseChanged("idle");
  feed.updatePhaseChanged("rejected");
  EXPECT_EQ(lines(journal), (std::vector<Line>{
                                {"network offline", EventLevel::warn},
                                {"network online", EventLevel::info},
                                {"update check: build 2031 available", EventLevel::info},
                                {"update check: build 2031 available (required)", EventLevel::info},
                                {"update check: none", EventLevel::info},
                                {"update: downloading", EventLevel::info},
                                {"update: failed", EventLevel::warn},
                                {"update: rejected", EventLevel::warn},
                            }));
}

// A monitor whose connectivity the test sets.
class FakeMonitor final : public NetworkMonitor {
 public:
  QCoro::Task<bool> check() override { co_return onlineNow(); }
  void set(ConnectionKinds kinds) { _setFrom(kinds); }
};

TEST(JournalFeed, FollowsTheRealMonitorSignal) {
  EventJournal journal;
  JournalFeed feed(journal);
  FakeMonitor monitor;
  QObject::connect(&monitor, &NetworkMonitor::onlineChanged, &feed,
                   &JournalFeed::connectivityChanged);
  feed.start(snapshot(SubscriptionPhase::empty), {}, monitor.onlineNow());
  monitor.set({ConnectionKind::none});
  monitor.set({ConnectionKind::wifi});
  const auto written = lines(journal);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], (Line{"network offline", EventLevel::warn}));
  EXPECT_EQ(written[2], (Line{"network online", EventLevel::info}));
}

TEST(JournalFeed, FollowsTheTunnelEngine) {
  testing::ensureEventLoop();
  EventJournal journal;
  JournalFeed feed(journal);
  FakeTunnelEngine engine;
  feed.start(snapshot(SubscriptionPhase::ready));
  feed.connectTo(engine);
  engine.publish({TunnelState::disconnected, {}, {}});  // the value at start-up
  engine.publish({TunnelState::connecting, {}, {}});
  engine.publish({TunnelState::connecting, {}, QDateTime::currentDateTime()});
  engine.publish({TunnelState::error, "core exited", {}});
  const QDeadlineTimer deadline(5000);
  while (journal.entries().size() < 3 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(lines(journal), (std::vector<Line>{{"catalog ready", EventLevel::info},
                                               {"tunnel connecting", EventLevel::info},
                                               {"tunnel error: core exited", EventLevel::error}}));
}

}  // namespace
}  // namespace karvo
