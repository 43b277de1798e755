// Pieces the tunnel's tests share: preferences kept in memory, a connectivity source the test
// sets, the real engine with the core's control API moved to a port of the test's own, and a
// manifest with two locations (Germany "de-1", Netherlands "nl-1") whose exits the test places.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/tunnel_engine.h"
#include "manifest/app_manifest.h"
#include "network/network_monitor.h"
#include "prefs/prefs_store.h"

namespace karvo::tunnel_test {

class MemoryPrefsStore final : public PrefsStore {
 public:
  std::optional<std::string> read() override { return text; }
  void write(const std::string& next) override { text = next; }
  std::optional<std::string> text;
};

// Online over Wi-Fi until the test says otherwise.
class ScriptedConnectivity final : public ConnectivitySource {
 public:
  QCoro::Task<ConnectionKinds> checkConnectivity() override { co_return kinds; }
  void set(ConnectionKinds next) {
    kinds = std::move(next);
    emit connectivityChanged(kinds);
  }
  ConnectionKinds kinds{ConnectionKind::wifi};
};

// Forwards to the real engine, moving the core's control API to this test's own port so tests
// (and parallel runs) do not share the fixed one.
class OwnPortEngine final : public TunnelEngine {
 public:
  OwnPortEngine(TunnelEngine& inner, int port) : inner_(inner), port_(port) {
    QObject::connect(&inner_, &TunnelEngine::statusChanged, this, &TunnelEngine::statusChanged);
  }
  TunnelEngine& statusStream() override {
    inner_.statusStream();
    return *this;
  }
  [[nodiscard]] TunnelStatus currentStatus() const override { return inner_.currentStatus(); }
  [[nodiscard]] std::optional<AppliedProfile> applied() const override { return inner_.applied(); }
  QCoro::Task<bool> prepare() override { return inner_.prepare(); }
  QCoro::Task<> start(nlohmann::ordered_json profile, EngineOptions options) override {
    profile["experimental"]["clash_api"]["external_controller"] =
        "127.0.0.1:" + std::to_string(port_);
    return inner_.start(std::move(profile), std::move(options));
  }
  QCoro::Task<> stop(StopBlock block = StopBlock::drop) override { return inner_.stop(block); }
  QCoro::Task<> select(std::string tag) override { return inner_.select(std::move(tag)); }
  QCoro::Task<TunnelStatus> refreshStatus() override { return inner_.refreshStatus(); }
  QCoro::Task<std::optional<HelperStatus>> helperStatus() override { return inner_.helperStatus(); }
  QCoro::Task<std::vector<std::string>> recentLog() override { return inner_.recentLog(); }
  QCoro::Task<> dispose() override { return inner_.dispose(); }

 private:
  TunnelEngine& inner_;
  int port_;
};

struct ExitAddress {
  std::string host;
  uint16_t port = 0;
};

// Germany over "de-1" at `de`, the Netherlands over "nl-1" at `nl`, automatic choice over both.
inline AppManifest twoLocationManifest(const ExitAddress& de = {"203.0.113.5", 443},
                                       const ExitAddress& nl = {"203.0.113.6", 443}) {
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(R"({
    "schema": 1,
    "subscription": {"name": "t", "status": "active", "up": 0, "down": 0, "total": 0,
                     "expiresAt": 0, "resetAt": 0},
    "locations": [
      {"id": "de", "name": "Germany", "countryCode": "DE", "outboundTags": ["de-1"]},
      {"id": "nl", "name": "Netherlands", "countryCode": "NL", "outboundTags": ["nl-1"]}
    ],
    "profile": {"singboxVersion": "1.13.0", "singbox": {
      "outbounds": [
        {"type": "selector", "tag": "karvo", "outbounds": ["auto", "de-1", "nl-1"],
         "default": "auto"},
        {"type": "urltest", "tag": "auto", "outbounds": ["de-1", "nl-1"]},
        {"type": "trojan", "tag": "de-1", "password": "p",
         "tls": {"enabled": true, "server_name": "de.example.test"}},
        {"type": "trojan", "tag": "nl-1", "password": "p",
         "tls": {"enabled": true, "server_name": "nl.example.test"}}
      ],
      "route": {"final": "karvo"}
    }},
    "links": [],
    "speedTest": {"url": "https://example.test/s", "maxBytes": 1},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/u"}
  })");
  auto& outbounds = m["profile"]["singbox"]["outbounds"];
  outbounds[2]["server"] = de.host;
  outbounds[2]["server_port"] = de.port;
  outbounds[3]["server"] = nl.host;
  outbounds[3]["server_port"] = nl.port;
  return AppManifest::fromJson(m);
}

}  // namespace karvo::tunnel_test
