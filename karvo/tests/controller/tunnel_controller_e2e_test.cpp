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
#include "support/tunnel_test_support.h"

namespace karvo {
namespace {

using tunnel_test::MemoryPrefsStore;
using tunnel_test::OwnPortEngine;
using tunnel_test::ScriptedConnectivity;

using engine::testing::EngineFixture;
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Takes one session through the assembled parts: the helper starts first, the plugin is registered
// on a messenger, the platform engine talks over that messenger, and the controller drives it
// through a wrapper. The test waits for each controller call in turn and then compares three
// views: the state the controller shows, the statuses the platform engine emitted and what the
// core process did. The parts hold plain pointers to locals, which therefore have to be declared
// before the controller so that they outlive it.
class TunnelControllerEndToEnd : public EngineFixture {};

TEST_F(TunnelControllerEndToEnd, ConnectSelectDisconnectThroughThePlugin) {
  startHelper();
  messenger_ = std::make_unique<toolkit::Messenger>();
  registry_ = std::make_unique<toolkit::PluginRegistry>(*messenger_);
  registry_->add(engine::createKarvoEnginePlugin());

  engine::PlatformTunnelEngine platform(messenger_->app(), std::nullopt);
  OwnPortEngine tunnel(platform, port_);
  auto connectivity = std::make_shared<ScriptedConnectivity>();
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
  parts.manifest = [] {
    return std::optional<AppManifest>(
        tunnel_test::twoLocationManifest({"127.0.0.1", 9}, {"127.0.0.1", 7}));
  };
  // This lookup and the next one answer at once and with nothing, so the connect does not depend
  // on the network around the test.
  parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
    co_return std::nullopt;
  };
  parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  parts.clashApiSecret = secret_;
  TunnelController controller(std::move(parts));
  std::vector<TunnelStatus> statuses;
  // Listens to the platform engine itself, so the list holds the statuses as emitted, start number
  // included, not the state the controller derives from them.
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
  // Kept to be compared after the location change: an unchanged process id shows that the core was
  // not restarted.
  const int64_t core = corePid();
  EXPECT_GT(core, 0);

  blockingWait(controller.selectLocation("nl-1"));
  EXPECT_FALSE(controller.connectFailure().has_value());
  EXPECT_NE(coreLog().find("selected nl-1 in karvo"), std::string::npos) << coreLog();
  EXPECT_EQ(corePid(), core);  // switched in place, no new start
  EXPECT_EQ(platform.applied()->tag, "nl-1");

  blockingWait(controller.disconnect());
  // The end of the disconnect call is not taken as proof of the state; the test polls up to five
  // seconds for it to arrive.
  ASSERT_TRUE(
      waitFor([&] { return controller.tunnelState().state == TunnelState::disconnected; }, 5000ms));
  EXPECT_EQ(corePid(), 0);

  std::vector<std::string> lines;
  for (const JournalEntry& entry : journal.entries()) {
    lines.push_back(std::string(eventLevelName(entry.level)) + " " + entry.msg);
  }
  // ElementsAre wants exactly these lines in this order, so a stray warning or error in the
  // journal fails the test too.
  EXPECT_THAT(lines, ElementsAre("info connect: auto", "info location: nl-1", "info disconnect"));
  // Awaited here, while the messenger the engine was built on still exists.
  blockingWait(platform.dispose());
}

}  // namespace
}  // namespace karvo
