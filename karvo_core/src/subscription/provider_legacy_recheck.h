// The legacy re-check: while a subscription migrated from an older build could not be confirmed
// (phase legacyPending), the provider refreshes every interval while the network is online, and at
// once whenever the network comes back.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>

#include "network/network_monitor.h"
#include "subscription/subscription_provider.h"

namespace karvo {

class LegacyRecheck : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kDefaultInterval{120};

  // Watches the provider's snapshots and the monitor; both must outlive this object.
  LegacyRecheck(SubscriptionProvider& provider, NetworkMonitor& monitor,
                std::chrono::milliseconds interval = kDefaultInterval, QObject* parent = nullptr);

  [[nodiscard]] bool timerActive() const { return _timer.isActive(); }
  [[nodiscard]] std::chrono::milliseconds interval() const { return _timer.intervalAsDuration(); }

 private:
  void _onSnapshot(const SubscriptionSnapshot& snapshot);
  void _onTick();
  void _onOnlineChanged(bool online);
  QCoro::Task<> _refresh();

  QPointer<SubscriptionProvider> _provider;
  QPointer<NetworkMonitor> _monitor;
  QTimer _timer;
};

}  // namespace karvo
