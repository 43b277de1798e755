// The tunnel controller over the real engine: PlatformTunnelEngine, the native plugin on its
// worker, ostrel-helper-dev and the fake core. Connect, a location change and disconnect, with
// the journal lines in order and the core doing what the controller asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/blocking_wait.h"
#include "async/scheduler.h"
#include "engine_fixture.h"
#include "karvo_engine_plugin.h"
#include "platform_tunnel_engine.h"
#include "state/tunnel_controller.h"

namespace karvo {
namespace {

using engine::testing::EngineFixture;
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class MemoryPrefsStore final : public PrefsStore {
 public:
  std::optional<std::string> read() override { return text; }
  void write(const std::string& next) override { text = next; }
  std::optional<std::string> text;
};

class OnlineConnectivity final : public ConnectivitySource {
 public:
  QCoro::Task<ConnectionKinds> checkConnectivity() override {
    co_return ConnectionKinds{ConnectionKind::wifi};
  }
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
  QCoro::Task<> start(Json profile, EngineOptions options) override {
    profile["experimental"]["clash_api"]["external_controller"] =
        "127.0.0.1:" + std::to_string(port_);
    return inner_.start(std::move(profile), std::move(options));
  }
  QCoro::Task<> stop() override { return inner_.stop(); }
  QCoro::Task<> select(std::string tag) override { return inner_.select(std::move(tag)); }
  QCoro::Task<TunnelStatus> refreshStatus() override { return inner_.refreshStatus(); }
  QCoro::Task<std::optional<HelperStatus>> helperStatus() override { return inner_.helperStatus(); }
  QCoro::Task<std::vector<std::string>> recentLog() override { return inner_.recentLog(); }
  QCoro::Task<> dispose() override { return inner_.dispose(); }

 private:
  TunnelEngine& inner_;
  int port_;
};

AppManifest testManifest() {
  Json m = Json::parse(R"({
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
        {"type": "trojan", "tag": "de-1", "server": "127.0.0.1", "server_port": 9,
         "password": "p", "tls": {"enabled": true, "server_name": "de.example.test"}},
        {"type": "trojan", "tag": "nl-1", "server": "127.0.0.1", "server_port": 7,
         "password": "p", "tls": {"enabled": true, "server_name": "nl.example.test"}}
      ],
      "route": {"final": "karvo"}
    }},
    "links": [],
    "speedTest": {"url": "https://example.test/s", "maxBytes": 1},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/u"}
  })");
  return AppManifest::fromJson(m);
}

class TunnelControllerEndToEnd : public EngineFixture {};

TEST_F(TunnelControllerEndToEnd, ConnectSelectDisconnectThroughThePlugin) {
  startHelper();
  messenger_ = std::make_unique<toolkit::Messenger>();
  registry_ = std::make_unique<toolkit::PluginRegistry>(*messenger_);
  registry_->add(engine::createKarvoEnginePlugin());

  engine::PlatformTunnelEngine platform(messenger_->app(), std::nullopt);
  OwnPortEngine tunnel(platform, port_);
  auto connectivity = std::make_shared<OnlineConnectivity>();
  ConnectivityNetworkMonitor network(connectivity);
  UserPrefsNotifier prefs(UserPrefs(), std::make_shared<MemoryPrefsStore>());
  EventJournal journal;
  SystemScheduler scheduler;
  TunnelControllerParts parts;
  parts.engine = &tunnel;
  parts.network = &network;
  parts.prefs = &prefs;
  parts.journal = &journal;
  parts.scheduler = &scheduler;
  parts.manifest = [] { return std::optional<AppManifest>(testManifest()); };
  parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
    co_return std::nullopt;
  };
  parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  parts.clashApiSecret = secret_;
  TunnelController controller(std::move(parts));
  std::vector<TunnelStatus> statuses;
  QObject::connect(&platform, &TunnelEngine::statusChanged,
                   [&](const TunnelStatus& status) { statuses.push_back(status); });

  blockingWait(controller.connect());
  ASSERT_FALSE(controller.connectFailure().has_value()) << controller.connectFailure()->message;
  EXPECT_EQ(controller.tunnelState().state, TunnelState::connected);
  EXPECT_FALSE(controller.attemptInFlight());
  // The plugin stamped its start's statuses with the controller's start number.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].state, TunnelState::connecting);
  EXPECT_EQ(statuses[1].state, TunnelState::connected);
  EXPECT_EQ(statuses[0].startId, std::optional<int64_t>(1));
  EXPECT_EQ(statuses[1].startId, std::optional<int64_t>(1));
  const int64_t core = corePid();
  EXPECT_GT(core, 0);

  blockingWait(controller.selectLocation("nl-1"));
  EXPECT_FALSE(controller.connectFailure().has_value());
  EXPECT_NE(coreLog().find("selected nl-1 in karvo"), std::string::npos) << coreLog();
  EXPECT_EQ(corePid(), core);  // switched in place, no new start
  EXPECT_EQ(platform.applied()->tag, "nl-1");

  blockingWait(controller.disconnect());
  ASSERT_TRUE(
      waitFor([&] { return controller.tunnelState().state == TunnelState::disconnected; }, 5000ms));
  EXPECT_EQ(corePid(), 0);

  std::vector<std::string> lines;
  for (const JournalEntry& entry : journal.entries()) {
    lines.push_back(std::string(eventLevelName(entry.level)) + " " + entry.msg);
  }
  EXPECT_THAT(lines, ElementsAre("info connect: auto", "info location: nl-1", "info disconnect"));
  blockingWait(platform.dispose());
}

}  // namespace
}  // namespace karvo
