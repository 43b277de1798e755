// The monitor's mapping of connection kinds and its change rules.
#include "network/network_monitor.h"

#include "network/network_monitor_qt.h"

namespace karvo {

bool isOnlineFrom(const ConnectionKinds& kinds) {
  for (ConnectionKind kind : kinds) {
    if (kind != ConnectionKind::none) return true;
  }
  return false;
}

QString networkTypeFrom(const ConnectionKinds& kinds) {
  if (kinds.contains(ConnectionKind::mobile)) return QStringLiteral("mobile");
  if (kinds.contains(ConnectionKind::wifi)) return QStringLiteral("wifi");
  return QStringLiteral("other");
}

QString NetworkMonitor::networkKey() const {
  return onlineNow() ? _networkType : QStringLiteral("none");
}

void NetworkMonitor::_setFrom(const ConnectionKinds& kinds) {
  const QString previousKey = networkKey();
  const bool now = isOnlineFrom(kinds);
  _networkType = networkTypeFrom(kinds);
  // Emits onlineChanged only when the value flips.
  _onlineNow.setValue(now);
  const QString key = networkKey();
  if (key != previousKey) emit networkChanged(key);
}

ConnectivityNetworkMonitor::ConnectivityNetworkMonitor(QObject* parent)
    : ConnectivityNetworkMonitor(std::make_shared<NetworkInformationSource>(), parent) {}

ConnectivityNetworkMonitor::ConnectivityNetworkMonitor(std::shared_ptr<ConnectivitySource> source,
                                                       QObject* parent)
    : NetworkMonitor(parent), _source(std::move(source)) {
  connect(_source.get(), &ConnectivitySource::connectivityChanged, this,
          &ConnectivityNetworkMonitor::_onChanged);
}

void ConnectivityNetworkMonitor::_onChanged(const ConnectionKinds& kinds) {
  // The platform may repeat itself; a notification equal to the one before changes nothing.
  if (_lastNotified == kinds) return;
  _lastNotified = kinds;
  _setFrom(kinds);
}

QCoro::Task<bool> ConnectivityNetworkMonitor::check() {
  const ConnectionKinds kinds = co_await _source->checkConnectivity();
  _setFrom(kinds);
  co_return onlineNow();
}

QCoro::Task<QString> ConnectivityNetworkMonitor::queryNetworkType() {
  try {
    co_return networkTypeFrom(co_await _source->checkConnectivity());
  } catch (const std::exception&) {
    // The type is only informative (diagnostics); an unanswered question is "other".
  }
  co_return QStringLiteral("other");
}

}  // namespace karvo
