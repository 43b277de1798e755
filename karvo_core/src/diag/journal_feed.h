// Turns changes of the app's shared state into journal lines, so that a report shows what the
// tunnel, the catalog, the network and the updater did: one line per change, never one for a
// value that repeats. Apart from the subscription snapshot, the values current at start-up are
// taken as the starting point and not written.
//
// The feed reads plain values; whoever owns a source connects it (the subscription provider and
// the network monitor and the tunnel engine directly, see connectTo).
#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "diag/event_journal.h"
#include "subscription/subscription_provider.h"

namespace karvo {

class NetworkMonitor;
class TunnelEngine;

// The tunnel status as far as the journal cares: the state's name ("connecting", "error", ...)
// and the error text when the status has one.
struct FeedTunnelStatus {
  std::string state;
  std::optional<std::string> error;
  bool operator==(const FeedTunnelStatus&) const = default;
};

// A value of the update check. Values being computed and failures are not settled and write
// nothing.
struct FeedAppUpdate {
  enum class Kind { computing, failed, none, available };
  Kind kind = Kind::computing;
  std::string build;  // the offered build, for `available`
  bool required = false;
  bool operator==(const FeedAppUpdate&) const = default;
};

class JournalFeed : public QObject {
  Q_OBJECT
 public:
  // The journal must outlive the feed.
  explicit JournalFeed(EventJournal& journal, QObject* parent = nullptr);

  // Start-up: the current values. The snapshot is written at once; the others only seed what a
  // later change is compared with (none: the first value seen is a change).
  void start(const SubscriptionSnapshot& snapshot,
             std::optional<FeedTunnelStatus> tunnel = std::nullopt,
             std::optional<bool> online = std::nullopt,
             std::optional<FeedAppUpdate> appUpdate = std::nullopt,
             std::optional<std::string> updatePhase = std::nullopt);

  // Listens to the provider's snapshot stream and the monitor's connectivity; both must outlive
  // the feed or be destroyed first. Start writes the provider's current snapshot.
  void connectTo(SubscriptionProvider& provider, NetworkMonitor& monitor);
  // Listens to the engine's status stream, taking its current status as the starting point; the
  // engine must outlive the feed or be destroyed first.
  void connectTo(TunnelEngine& engine);

  void tunnelStatusChanged(const FeedTunnelStatus& status);
  void snapshotChanged(const SubscriptionSnapshot& snapshot);
  void connectivityChanged(bool online);
  void appUpdateChanged(const FeedAppUpdate& value);
  // The update phase's name ("idle", "downloading", "failed", ...).
  void updatePhaseChanged(const std::string& phase);

 private:
  struct SnapshotKey {
    SubscriptionPhase phase;
    std::optional<std::string> message;
    bool fromCache;
    bool operator==(const SnapshotKey&) const = default;
  };

  EventJournal& _journal;
  std::optional<FeedTunnelStatus> _tunnel;
  std::optional<SnapshotKey> _snapshot;
  std::optional<bool> _online;
  std::optional<FeedAppUpdate> _appUpdate;
  std::optional<std::string> _updatePhase;
};

}  // namespace karvo
