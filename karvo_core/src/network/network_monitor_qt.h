// The connectivity source over QNetworkInformation: reachability and transport medium mapped
// onto connection kinds. Without a backend (or one that cannot tell) the machine counts as
// online on an "other" network.
#pragma once

#include <QNetworkInformation>

#include "network/network_monitor.h"

namespace karvo {

// Disconnected → [none]; any other reachability → [the medium's kind]: Ethernet → ethernet,
// Cellular → mobile, WiFi → wifi, Bluetooth → bluetooth, unknown → other.
[[nodiscard]] ConnectionKinds connectionKindsFrom(QNetworkInformation::Reachability reachability,
                                                  QNetworkInformation::TransportMedium medium);

class NetworkInformationSource final : public ConnectivitySource {
  Q_OBJECT

 public:
  explicit NetworkInformationSource(QObject* parent = nullptr);

  QCoro::Task<ConnectionKinds> checkConnectivity() override;
  // True when a QNetworkInformation backend was loaded.
  [[nodiscard]] bool hasBackend() const noexcept { return _info != nullptr; }

 private:
  [[nodiscard]] ConnectionKinds _current() const;

  QNetworkInformation* _info = nullptr;
};

}  // namespace karvo
