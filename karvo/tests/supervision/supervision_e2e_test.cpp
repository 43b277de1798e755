// The all-dead, give-up and return story over real processes: the plugin, ostrel-helper-dev and
// the fake core, whose delay tests reach the catalog test server's exits, and the direct TCP
// probe of automatic return against the same exits; then the core killed and brought back. Time
// runs on the manual scheduler, moved one second per short slice of real time, so minutes of
// supervision take seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <csignal>

#include "async/blocking_wait.h"
#include "async/scheduler.h"
#include "engine_fixture.h"
#include "karvo_engine_plugin.h"
#include "platform_tunnel_engine.h"
#include "probe_servers.h"
#include "state/tunnel_controller.h"
#include "supervision/supervisors.h"
#include "support/tunnel_test_support.h"

namespace karvo {
namespace {

using tunnel_test::MemoryPrefsStore;
using tunnel_test::OwnPortEngine;
using tunnel_test::ScriptedConnectivity;

using engine::testing::EngineFixture;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class SupervisionEndToEnd : public EngineFixture {};

TEST_F(SupervisionEndToEnd, EveryExitDeadGiveUpAndReturn) {
  QElapsedTimer wall;
  wall.start();
  testing::CatalogServer catalog;
  const std::map<std::string, uint16_t> exits = catalog.exits();
  ASSERT_GE(exits.size(), 2u);
  const std::string exitDe = exits.begin()->first;
  const std::string exitNl = std::next(exits.begin())->first;
  const QUrl check(QStringLiteral("https://127.0.0.1:%1/generate_204").arg(catalog.check()));

  startHelper();
  messenger_ = std::make_unique<toolkit::Messenger>();
  registry_ = std::make_unique<toolkit::PluginRegistry>(*messenger_);
  registry_->add(engine::createKarvoEnginePlugin());
  engine::PlatformTunnelEngine platform(messenger_->app(), std::nullopt);
  OwnPortEngine tunnel(platform, port_);
  ConnectivityNetworkMonitor network(std::make_shared<ScriptedConnectivity>());
  UserPrefsNotifier prefs(UserPrefs(), std::make_shared<MemoryPrefsStore>());
  EventJournal journal;
  ManualScheduler scheduler(QDateTime::currentDateTime());
  SubscriptionSnapshot snapshot;
  snapshot.phase = SubscriptionPhase::ready;
  snapshot.manifest = tunnel_test::twoLocationManifest({"127.0.0.1", exits.at(exitDe)},
                                                       {"127.0.0.1", exits.at(exitNl)});

  TunnelControllerParts parts;
  parts.engine = &tunnel;
  parts.network = &network;
  parts.prefs = &prefs;
  parts.journal = &journal;
  parts.scheduler = &scheduler;
  parts.manifest = [&snapshot] { return snapshot.manifest; };
  parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
    co_return std::nullopt;
  };
  parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  parts.clashApiSecret = secret_;
  TunnelController controller(std::move(parts));

  SupervisorParts sp;
  sp.controller = &controller;
  sp.network = &network;
  sp.prefs = &prefs;
  sp.journal = &journal;
  sp.scheduler = &scheduler;
  sp.clashApiSecret = secret_;
  sp.clashApiPort = static_cast<uint16_t>(port_);
  sp.exitProbeUrls = {check, check};
  sp.healthTargets = {HealthTarget{check, 204, 0}};
  // Limits in scheduler time, which runs about twenty times faster than the processes here.
  sp.probeTimeout = 60s;
  sp.connectTimeout = 60s;
  sp.disconnectWait = 120s;
  int refreshes = 0;
  supervision::CatalogAccess catalogAccess;
  catalogAccess.refresh = [&refreshes](std::chrono::milliseconds) -> QCoro::Task<> {
    ++refreshes;
    co_return;
  };
  catalogAccess.snapshot = [&snapshot] { return snapshot; };
  sp.catalog = catalogAccess;
  Supervisors supervisors(std::move(sp));
  supervisors.start();

  // One second of scheduler time per 50 ms of real time, with the events of both.
  auto runUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    for (std::chrono::seconds passed{0}; passed < limit && !done(); passed += 1s) {
      QElapsedTimer slice;
      slice.start();
      while (slice.elapsed() < 50) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      }
      scheduler.advance(1s);
    }
    return done();
  };
  auto logged = [&journal](const std::string& prefix) {
    for (const JournalEntry& entry : journal.entries()) {
      if (entry.msg.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };

  QCoro::Task<> connecting = controller.connect();
  ASSERT_TRUE(
      runUntil([&] { return controller.tunnelState().state == TunnelState::connected; }, 30s));
  const int64_t firstCore = corePid();
  ASSERT_GT(firstCore, 0);
  const int64_t userActions = controller.userActionCount();

  catalog.setExit(exitDe, false);
  catalog.setExit(exitNl, false);
  ASSERT_TRUE(runUntil([&] { return supervisors.watchdogGaveUp(); }, 300s))
      << ::testing::PrintToString(journal.entries().size());
  EXPECT_TRUE(logged("watchdog: every exit of auto dead"));
  EXPECT_TRUE(logged("watchdog: gaveUp"));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(supervisors.coolingDownUntil().has_value());
  EXPECT_EQ(controller.userActionCount(), userActions);
  ASSERT_TRUE(runUntil([&] { return corePid() == 0; }, 30s));

  // The first try finds no server; the exits come back before the second.
  ASSERT_TRUE(runUntil([&] { return logged("auto-return: next try in 2 min"); }, 120s));
  EXPECT_EQ(corePid(), 0);
  catalog.setExit(exitDe, true);
  catalog.setExit(exitNl, true);
  ASSERT_TRUE(runUntil([&] { return logged("auto-return: back after"); }, 200s));
  EXPECT_TRUE(logged("auto-return: back after 2 tries via healthy (exits alive via "));
  EXPECT_EQ(controller.tunnelState().state, TunnelState::connected);
  EXPECT_GT(corePid(), 0);
  EXPECT_NE(corePid(), firstCore);
  EXPECT_FALSE(supervisors.watchdogGaveUp());
  EXPECT_FALSE(supervisors.coolingDownUntil().has_value());
  EXPECT_EQ(controller.userActionCount(), userActions);

  // The core killed: the plugin reports the tunnel stopped, and one try brings it back.
  const int64_t secondCore = corePid();
  ASSERT_EQ(::kill(static_cast<pid_t>(secondCore), SIGKILL), 0);
  ASSERT_TRUE(runUntil([&] { return logged("auto-return: the tunnel stopped by itself"); }, 60s));
  ASSERT_TRUE(runUntil([&] { return logged("auto-return: back after 1 tries"); }, 120s));
  EXPECT_EQ(controller.tunnelState().state, TunnelState::connected);
  EXPECT_GT(corePid(), 0);
  EXPECT_NE(corePid(), secondCore);
  EXPECT_EQ(controller.userActionCount(), userActions);

  QCoro::Task<> disconnecting = controller.disconnect();
  runUntil([&] { return corePid() == 0; }, 30s);
  EXPECT_LT(wall.elapsed(), 60'000);
  blockingWait(platform.dispose());
}

}  // namespace
}  // namespace karvo
