/*
 * Turns provider snapshots and network changes into refreshes: legacyPending starts the timer, any
 * other phase stops it, and a tick while online or the network's return in that phase ends in
 * _refresh, whose task nobody awaits.
 */
#include "subscription/provider_legacy_recheck.h"

namespace karvo {

LegacyRecheck::LegacyRecheck(SubscriptionProvider& provider, NetworkMonitor& monitor,
                             std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), _provider(&provider), _monitor(&monitor) {
  _timer.setInterval(interval);
  connect(&provider, &SubscriptionProvider::snapshotPublished, this, &LegacyRecheck::_onSnapshot);
  connect(&_timer, &QTimer::timeout, this, &LegacyRecheck::_onTick);
  connect(&monitor, &NetworkMonitor::onlineChanged, this, &LegacyRecheck::_onOnlineChanged);
  // Snapshots published before the connection are missed, so a provider already in legacyPending
  // has to be picked up here.
  _onSnapshot(provider.currentSnapshot());
}

void LegacyRecheck::_onSnapshot(const SubscriptionSnapshot& snapshot) {
  if (snapshot.phase != SubscriptionPhase::legacyPending) {
    _timer.stop();
  } else if (!_timer.isActive()) {
    // A refresh passes through loading, which stops the timer, so the interval restarts when
    // legacyPending returns.
    _timer.start();
  }
}

void LegacyRecheck::_onTick() {
  if (_monitor && _monitor->onlineNow()) _refresh();
}

void LegacyRecheck::_onOnlineChanged(bool online) {
  if (online && _provider &&
      _provider->currentSnapshot().phase == SubscriptionPhase::legacyPending) {
    _refresh();
  }
}

QCoro::Task<> LegacyRecheck::_refresh() {
  if (!_provider) co_return;
  QPointer<SubscriptionProvider> provider = _provider;
  try {
    co_await provider->refresh();
  } catch (const std::exception& e) {
    // The refresh publishes its own outcome; a failure here only means it could not start.
    qDebug("legacy re-check refresh failed: %s", e.what());
  }
}

}  // namespace karvo
