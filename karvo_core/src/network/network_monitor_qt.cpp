// QNetworkInformation as the connectivity source. The backend is a process-wide singleton; every
// source shares it.
#include "network/network_monitor_qt.h"

namespace karvo {

ConnectionKinds connectionKindsFrom(QNetworkInformation::Reachability reachability,
                                    QNetworkInformation::TransportMedium medium) {
  // Reachability is tested before the medium, so Disconnected with WiFi gives [none], not [wifi].
  // Unknown reachability still goes by the medium: with Ethernet it gives [ethernet].
  if (reachability == QNetworkInformation::Reachability::Disconnected) {
    return {ConnectionKind::none};
  }
  switch (medium) {
    case QNetworkInformation::TransportMedium::Ethernet:
      return {ConnectionKind::ethernet};
    case QNetworkInformation::TransportMedium::Cellular:
      return {ConnectionKind::mobile};
    case QNetworkInformation::TransportMedium::WiFi:
      return {ConnectionKind::wifi};
    case QNetworkInformation::TransportMedium::Bluetooth:
      return {ConnectionKind::bluetooth};
    case QNetworkInformation::TransportMedium::Unknown:
      break;
  }
  return {ConnectionKind::other};
}

NetworkInformationSource::NetworkInformationSource(QObject* parent) : ConnectivitySource(parent) {
  // Loading is attempted only while no instance exists, and the instance read back afterwards
  // decides, not the call's result. Only Reachability is requested, so a backend may leave the
  // medium Unknown, which maps to other.
  if (QNetworkInformation::instance() == nullptr) {
    QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
  }
  _info = QNetworkInformation::instance();
  // With no backend nothing is connected, so this class emits no connectivityChanged.
  if (_info == nullptr) return;
  // Either signal re-reads both properties, so a change of both can emit twice.
  auto notify = [this] { emit connectivityChanged(_current()); };
  connect(_info, &QNetworkInformation::reachabilityChanged, this, notify);
  connect(_info, &QNetworkInformation::transportMediumChanged, this, notify);
}

ConnectionKinds NetworkInformationSource::_current() const {
  if (_info == nullptr) return {ConnectionKind::other};
  return connectionKindsFrom(_info->reachability(), _info->transportMedium());
}

QCoro::Task<ConnectionKinds> NetworkInformationSource::checkConnectivity() {
  co_return _current();
}

}  // namespace karvo
