// The home screen over the real engine: HomeState over the real TunnelController, the native
// plugin on its worker, ostrel-helper-dev and the fake core. The ball's taps connect and
// disconnect with the label and the session time following; a core killed under a connected
// tunnel and a machine gone offline show what the issue derivation makes of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <QString>
#include <QStringList>

#include "async/blocking_wait.h"
#include "async/scheduler.h"
#include "engine_fixture.h"
#include "features/home/home_state.h"
#include "karvo_engine_plugin.h"
#include "platform_tunnel_engine.h"
#include "state/subscription_state.h"
#include "state/tunnel_controller.h"
#include "support/tunnel_test_support.h"

inline void PrintTo(const QString& s, std::ostream* os) {
  *os << s.toStdString();
}

namespace karvo {
namespace {

using engine::testing::EngineFixture;
using tunnel_test::MemoryPrefsStore;
using tunnel_test::OwnPortEngine;
using namespace std::chrono_literals;

// The platform's connectivity as the test sets it: the monitor hears each change and every
// check() answers with the current kinds.
class SwitchedConnectivity final : public ConnectivitySource {
 public:
  QCoro::Task<ConnectionKinds> checkConnectivity() override { co_return kinds; }
  void set(bool online) {
    kinds = online ? ConnectionKinds{ConnectionKind::wifi} : ConnectionKinds{ConnectionKind::none};
    emit connectivityChanged(kinds);
  }
  ConnectionKinds kinds{ConnectionKind::wifi};
};

// A ready subscription whose manifest has two locations.
SubscriptionSnapshot readySnapshot() {
  SubscriptionSnapshot s;
  s.phase = SubscriptionPhase::ready;
  s.manifest = tunnel_test::twoLocationManifest({"127.0.0.1", 9}, {"127.0.0.1", 7});
  return s;
}

class HomeEndToEnd : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    startHelper();
    if (HasFatalFailure()) return;
    messenger_ = std::make_unique<toolkit::Messenger>();
    registry_ = std::make_unique<toolkit::PluginRegistry>(*messenger_);
    registry_->add(engine::createKarvoEnginePlugin());
    platform_ = std::make_unique<engine::PlatformTunnelEngine>(messenger_->app(), std::nullopt);
    tunnel_ = std::make_unique<OwnPortEngine>(*platform_, port_);
    monitor_ = std::make_unique<ConnectivityNetworkMonitor>(connectivity_);
    prefs_ = std::make_unique<UserPrefsNotifier>(UserPrefs(), std::make_shared<MemoryPrefsStore>());
    subscription_.present(readySnapshot());

    TunnelControllerParts c;
    c.engine = tunnel_.get();
    c.network = monitor_.get();
    c.prefs = prefs_.get();
    c.journal = &journal_;
    c.scheduler = &scheduler_;
    c.manifest = [this] { return subscription_.subscriptionSnapshotProvider().manifest; };
    c.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> { co_return std::nullopt; };
    c.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
    c.clashApiSecret = secret_;
    controller_ = std::make_unique<TunnelController>(std::move(c));

    // Wired as the application wires it, minus the parts this story does not use (update flow,
    // server sheet, entry animation, start-up gate: absent means idle and ready).
    HomeParts p;
    p.language = &language_;
    p.tunnelState = controller_->bindableTunnelState();
    p.connectFailure = controller_->bindableConnectFailure();
    p.attemptInFlight = controller_->bindableAttemptInFlight();
    p.connect = [this] { return controller_->connect(); };
    p.cancel = [this] { return controller_->cancel(); };
    p.disconnect = [this] { return controller_->disconnect(); };
    p.sessionElapsed = [this] { return controller_->sessionClock().elapsed(); };
    p.subscription = &subscription_;
    p.restore = []() -> QCoro::Task<> { co_return; };
    p.refresh = []() -> QCoro::Task<> { co_return; };
    p.online = monitor_->bindableOnlineNow();
    p.checkNetwork = [this] { return monitor_->check(); };
    p.updateRequired = &updateRequired_;
    p.watchdogGaveUp = &watchdogGaveUp_;
    p.supportHandle = QStringLiteral("@support");
    home_ = std::make_unique<HomeState>(std::move(p));
    QObject::connect(home_.get(), &HomeState::changed, [this] {
      if (labels_.isEmpty() || labels_.back() != home_->label()) labels_.push_back(home_->label());
    });
    labels_.push_back(home_->label());
  }

  void TearDown() override {
    if (platform_) {
      if (corePid() > 0) {
        blockingWait(controller_->disconnect());
        waitFor([&] { return corePid() == 0; }, 10s);
      }
      home_.reset();
      controller_.reset();
      blockingWait(platform_->dispose());
    }
    tunnel_.reset();
    platform_.reset();
    EngineFixture::TearDown();
  }

  [[nodiscard]] TunnelState state() const { return controller_->tunnelState().state; }
  bool waitForState(TunnelState wanted, std::chrono::milliseconds timeout = 30s) {
    return waitFor([&] { return state() == wanted && !controller_->attemptInFlight(); }, timeout);
  }
  // Taps the ball and waits until the tunnel settles in `wanted`.
  void tapUntil(TunnelState wanted) {
    home_->tap();
    ASSERT_TRUE(waitForState(wanted))
        << static_cast<int>(state()) << " " << labels_.join(QStringLiteral(" | ")).toStdString();
  }

  std::unique_ptr<engine::PlatformTunnelEngine> platform_;
  std::unique_ptr<OwnPortEngine> tunnel_;
  std::shared_ptr<SwitchedConnectivity> connectivity_ = std::make_shared<SwitchedConnectivity>();
  std::unique_ptr<ConnectivityNetworkMonitor> monitor_;
  std::unique_ptr<UserPrefsNotifier> prefs_;
  SubscriptionState subscription_;
  EventJournal journal_;
  SystemScheduler scheduler_;
  std::unique_ptr<TunnelController> controller_;
  QProperty<QString> language_{QStringLiteral("en")};
  QProperty<bool> updateRequired_{false};
  QProperty<bool> watchdogGaveUp_{false};
  std::unique_ptr<HomeState> home_;
  QStringList labels_;  // every label the screen showed, in order, without repeats
};

TEST_F(HomeEndToEnd, TheBallConnectsAndDisconnectsWithTheLabelAndTheSessionTime) {
  EXPECT_EQ(home_->label(), QStringLiteral("Disconnected"));
  EXPECT_EQ(home_->ball(), HomeState::Centre);
  EXPECT_EQ(home_->sessionTime(), QString());

  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::connected));
  EXPECT_EQ(labels_, QStringList({QStringLiteral("Disconnected"), QStringLiteral("Connecting…"),
                                  QStringLiteral("Connected")}));
  EXPECT_GT(corePid(), 0);
  EXPECT_EQ(home_->issue(), HomeState::NoIssue);
  EXPECT_EQ(home_->ball(), HomeState::Outside);
  EXPECT_EQ(home_->ballName(), QStringLiteral("Return to the circle — disconnect VPN"));
  EXPECT_EQ(home_->spoken(), QStringLiteral("VPN connected"));
  // The session row runs from the real session clock, refreshed by the screen's own ticker.
  EXPECT_TRUE(home_->sessionVisible());
  EXPECT_TRUE(home_->sessionTime().startsWith(QStringLiteral("00:00:0")))
      << home_->sessionTime().toStdString();
  ASSERT_TRUE(waitFor([&] { return home_->sessionTime() == QStringLiteral("00:00:02"); }, 5s))
      << home_->sessionTime().toStdString();

  labels_ = QStringList{home_->label()};
  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::disconnected));
  EXPECT_EQ(labels_.back(), QStringLiteral("Disconnected"));
  EXPECT_EQ(home_->issue(), HomeState::NoIssue);
  EXPECT_EQ(home_->ball(), HomeState::Centre);
  EXPECT_EQ(home_->sessionTime(), QString());
  EXPECT_TRUE(waitFor([&] { return corePid() == 0; }, 10s));

  std::vector<std::string> lines;
  for (const JournalEntry& entry : journal_.entries()) lines.push_back(entry.msg);
  EXPECT_EQ(lines, (std::vector<std::string>{"connect: auto", "disconnect"}));
}

TEST_F(HomeEndToEnd, AKilledCoreLeavesTheTunnelIdleAndTheBallReconnects) {
  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::connected));
  const int64_t core = corePid();
  ASSERT_GT(core, 0);

  // The plugin notices the dead core and reports the tunnel stopped. No connect attempt was
  // running, so there is no connect failure: the screen shows a plain idle tunnel, the session
  // row empties, and the ball offers to connect again.
  ASSERT_EQ(::kill(static_cast<pid_t>(core), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return state() == TunnelState::error; }, 30s));
  EXPECT_EQ(controller_->tunnelState().error, std::optional<std::string>("the tunnel stopped"));
  EXPECT_FALSE(controller_->connectFailure().has_value());
  EXPECT_EQ(home_->issue(), HomeState::NoIssue);
  EXPECT_EQ(home_->label(), QStringLiteral("Disconnected"));
  EXPECT_EQ(home_->spoken(), QStringLiteral("VPN is off"));
  EXPECT_EQ(home_->ball(), HomeState::Centre);
  EXPECT_EQ(home_->ballName(), QStringLiteral("Move outside the circle — connect VPN"));
  EXPECT_EQ(home_->sessionTime(), QString());

  // When the watchdog has given up, the same idle tunnel explains itself.
  watchdogGaveUp_ = true;
  EXPECT_EQ(home_->issue(), HomeState::WatchdogOff);
  EXPECT_EQ(home_->label(), QStringLiteral("VPN temporarily unavailable"));
  EXPECT_TRUE(home_->help().startsWith(QStringLiteral("The internet works without encryption.")));
  EXPECT_EQ(home_->ballName(), QStringLiteral("Try connecting again"));
  watchdogGaveUp_ = false;

  // A tap starts a new core.
  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::connected));
  EXPECT_EQ(home_->label(), QStringLiteral("Connected"));
  EXPECT_GT(corePid(), 0);
  EXPECT_NE(corePid(), core);
}

TEST_F(HomeEndToEnd, OfflineShowsTheOfflineIssueAndConnectsOnlyOnceOnline) {
  // Connected and the network goes: reconnecting, the session time paused.
  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::connected));
  ASSERT_TRUE(waitFor([&] { return home_->sessionTime() == QStringLiteral("00:00:01"); }, 5s));
  connectivity_->set(false);
  ASSERT_TRUE(waitFor([&] { return home_->issue() == HomeState::Reconnecting; }, 5s));
  EXPECT_EQ(home_->label(), QStringLiteral("Reconnecting…"));
  EXPECT_EQ(home_->sessionLabel(), QStringLiteral("Paused"));
  EXPECT_TRUE(home_->sessionVisible());
  EXPECT_TRUE(home_->cardVisible());
  EXPECT_EQ(home_->ballName(), QStringLiteral("Cancel connection"));

  // The tap cancels the paused tunnel; disconnected while offline shows the offline issue.
  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::disconnected));
  ASSERT_TRUE(waitFor([&] { return corePid() == 0; }, 10s));
  EXPECT_EQ(home_->issue(), HomeState::Offline);
  EXPECT_EQ(home_->label(), QStringLiteral("No internet"));
  EXPECT_EQ(home_->help(), QStringLiteral("Check your Wi-Fi or mobile network"));
  EXPECT_EQ(home_->spoken(),
            QStringLiteral("No internet. VPN is off. Check your Wi-Fi or mobile network"));

  // A tap checks the network first; still offline, so nothing starts.
  labels_ = QStringList{home_->label()};
  home_->tap();
  ASSERT_TRUE(waitFor([&] { return home_->pending() == HomeState::NoPending; }, 5s));
  EXPECT_EQ(labels_,
            QStringList({QStringLiteral("No internet"), QStringLiteral("Checking your network…"),
                         QStringLiteral("No internet")}));
  EXPECT_EQ(corePid(), 0);
  EXPECT_EQ(state(), TunnelState::disconnected);

  // Back online: the issue clears and a tap connects through the real engine.
  connectivity_->set(true);
  ASSERT_TRUE(waitFor([&] { return home_->issue() == HomeState::NoIssue; }, 5s));
  EXPECT_EQ(home_->label(), QStringLiteral("Disconnected"));
  ASSERT_NO_FATAL_FAILURE(tapUntil(TunnelState::connected));
  EXPECT_EQ(home_->label(), QStringLiteral("Connected"));
  EXPECT_GT(corePid(), 0);
}

}  // namespace
}  // namespace karvo
