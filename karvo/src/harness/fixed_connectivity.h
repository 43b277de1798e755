// Development fixtures: a connectivity source that always answers the same, online (a wired
// network) or offline.
#pragma once

#include "network/network_monitor.h"

namespace karvo {

class FixedConnectivity final : public ConnectivitySource {
 public:
  explicit FixedConnectivity(bool online) : _online(online) {}

  QCoro::Task<ConnectionKinds> checkConnectivity() override {
    co_return ConnectionKinds{_online ? ConnectionKind::ethernet : ConnectionKind::none};
  }

 private:
  bool _online;
};

}  // namespace karvo
