// The feed's lines and levels.
#include "diag/journal_feed.h"

#include "engine/tunnel_engine.h"
#include "network/network_monitor.h"

namespace karvo {

// Compares each incoming value with the last one stored for its source and writes a journal line
// when it differs. The stored values are optional, and an empty one equals nothing, so the first
// value without a seed counts as a change. Seeding a field directly keeps a starting value silent,
// while clearing the stored snapshot forces its line to be written.
JournalFeed::JournalFeed(EventJournal& journal, QObject* parent)
    : QObject(parent), _journal(journal) {}

void JournalFeed::start(const SubscriptionSnapshot& snapshot,
                        std::optional<FeedTunnelStatus> tunnel, std::optional<bool> online,
                        std::optional<FeedAppUpdate> appUpdate,
                        std::optional<std::string> updatePhase) {
  _tunnel = std::move(tunnel);
  _online = online;
  _appUpdate = std::move(appUpdate);
  _updatePhase = std::move(updatePhase);
  _snapshot.reset();
  snapshotChanged(snapshot);
}

void JournalFeed::connectTo(SubscriptionProvider& provider, NetworkMonitor& monitor) {
  connect(&provider, &SubscriptionProvider::snapshotPublished, this, &JournalFeed::snapshotChanged);
  connect(&monitor, &NetworkMonitor::onlineChanged, this, &JournalFeed::connectivityChanged);
  // Only these two starting points: the engine's may have been taken already.
  _online = monitor.onlineNow();
  // Forgets any earlier snapshot, so the provider's current one is written even if start already
  // wrote the same.
  _snapshot.reset();
  snapshotChanged(provider.currentSnapshot());
}

namespace {
FeedTunnelStatus feedStatus(const TunnelStatus& status) {
  return {std::string(tunnelStateName(status.state)), status.error};
}
}  // namespace

void JournalFeed::connectTo(TunnelEngine& engine) {
  _tunnel = feedStatus(engine.currentStatus());
  // Passing the feed as context object ends the connection when the feed is destroyed; the
  // lambda's captured pointer would dangle otherwise.
  connect(&engine.statusStream(), &TunnelEngine::statusChanged, this,
          [this](const TunnelStatus& status) { tunnelStatusChanged(feedStatus(status)); });
}

void JournalFeed::tunnelStatusChanged(const FeedTunnelStatus& status) {
  if (_tunnel == status) return;
  _tunnel = status;
  std::string line = "tunnel " + status.state;
  if (status.error) line += ": " + *status.error;
  _journal.record(status.state == "error" ? EventLevel::error : EventLevel::info, line);
}

void JournalFeed::snapshotChanged(const SubscriptionSnapshot& snapshot) {
  // The key holds just the fields that shape the line, so a snapshot differing elsewhere writes
  // nothing.
  const SnapshotKey key{snapshot.phase, snapshot.message, snapshot.fromCache};
  if (_snapshot == key) return;
  _snapshot = key;
  std::string details;
  if (snapshot.fromCache) details = "cache";
  // A cached snapshot with the message "timeout" gives "(cache; timeout)"; without the cache it
  // gives "(timeout)".
  if (snapshot.message) details += (details.empty() ? "" : "; ") + *snapshot.message;
  std::string line = "catalog " + std::string(subscriptionPhaseName(snapshot.phase));
  if (!details.empty()) line += " (" + details + ")";
  bool calm = false;
  switch (snapshot.phase) {
    case SubscriptionPhase::ready:
    case SubscriptionPhase::loading:
    case SubscriptionPhase::empty:
    case SubscriptionPhase::legacyPending:
      calm = true;
      break;
    case SubscriptionPhase::deleting:
      // Deleting is routine until it carries a message; then it is logged as a warning.
      calm = !snapshot.message;
      break;
    default:
      break;
  }
  _journal.record(calm ? EventLevel::info : EventLevel::warn, line);
}

void JournalFeed::connectivityChanged(bool online) {
  if (_online == online) return;
  _online = online;
  if (online) {
    _journal.info("network online");
  } else {
    _journal.warn("network offline");
  }
}

void JournalFeed::appUpdateChanged(const FeedAppUpdate& value) {
  // Returns before anything is stored, so the last settled value survives a recheck: none,
  // computing, none writes one line.
  if (value.kind == FeedAppUpdate::Kind::computing || value.kind == FeedAppUpdate::Kind::failed) {
    return;
  }
  if (_appUpdate == value) return;
  _appUpdate = value;
  if (value.kind == FeedAppUpdate::Kind::none) {
    _journal.info("update check: none");
    return;
  }
  _journal.info("update check: build " + value.build + " available" +
                (value.required ? " (required)" : ""));
}

void JournalFeed::updatePhaseChanged(const std::string& phase) {
  if (_updatePhase == phase) return;
  _updatePhase = phase;
  // Idle is stored but not written, so failed, idle, failed yields two failure lines instead of
  // one.
  if (phase == "idle") return;
  _journal.record(phase == "failed" || phase == "rejected" ? EventLevel::warn : EventLevel::info,
                  "update: " + phase);
}

}  // namespace karvo
