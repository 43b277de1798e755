// The tunnel's supervisors against the real core in the lab, with their own probes (the core's
// delay tests through the control API, the health transfer through the tunnel, the direct connect
// of automatic return), through the engine plugin and ostrel-helper-dev:
//  - the selected exit's packets dropped, the other exit alive: the watchdog moves the selector to
//    automatic choice and the same core process runs on;
//  - every exit's packets dropped: a restart, then the give-up with its cooldown; the exits back:
//    automatic return brings the tunnel up again and clears the cooldown.
//  - every exit refuses the client's credential: the start's "connected" is judged at once and
//    goes the dead-exit way (restart, then give-up) within 15 s, not a silent "Connected".
// Time runs on the manual scheduler, one second per short slice of real time; it stands still
// while a probe waits on the core, whose delay-test limit is real time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "async/blocking_wait.h"
#include "async/scheduler.h"
#include "control_api.h"
#include "entered_namespace.h"
#include "helper_paths.h"
#include "http_client.h"
#include "karvo_engine_plugin.h"
#include "lab.h"
#include "lab_catalog.h"
#include "lab_fixture.h"
#include "lab_topology.h"
#include "messenger.h"
#include "platform_tunnel_engine.h"
#include "plugin_registry.h"
#include "real_core.h"
#include "state/tunnel_controller.h"
#include "supervision/supervisors.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

using namespace std::chrono_literals;

class MemoryPrefsStore final : public karvo::PrefsStore {
 public:
  std::optional<std::string> read() override { return text; }
  void write(const std::string& next) override { text = next; }
  std::optional<std::string> text;
};

class OnlineConnectivity final : public karvo::ConnectivitySource {
 public:
  QCoro::Task<karvo::ConnectionKinds> checkConnectivity() override {
    co_return karvo::ConnectionKinds{karvo::ConnectionKind::wifi};
  }
};

// A private folder in the home directory for the plugin's configuration file (the daemon admits
// it only there), removed afterwards.
class HomeDataDir {
 public:
  HomeDataDir() {
    const char* home = std::getenv("HOME");
    std::string pattern =
        std::string(home && *home ? home : "/root") + "/.karvo-lab-supervision.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw LabError(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
  }
  ~HomeDataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  HomeDataDir(const HomeDataDir&) = delete;
  HomeDataDir& operator=(const HomeDataDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string nftProgram() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Drops one exit's packets in the exit namespace (a blocked server: connects hang, nothing is
// refused), and lets them through again.
class Blackholes {
 public:
  Blackholes(const Lab& lab, std::string nft) : lab_(lab), nft_(std::move(nft)) {}

  void drop(const LabExit& exit) {
    const std::string rules = lab_.workDir() + "/blackhole-" + std::string(exit.tag) + ".nft";
    std::ofstream(rules) << "table inet " << table(exit) << " {\n"
                         << "  chain input {\n"
                         << "    type filter hook input priority 0; policy accept;\n"
                         << "    ip daddr " << exit.address << " tcp dport " << exit.port
                         << " drop\n"
                         << "  }\n}\n";
    (void)runChecked({ipProgram(), "netns", "exec", lab_.exit().name(), nft_, "-f", rules});
  }
  void restore(const LabExit& exit) {
    (void)runChecked({ipProgram(), "netns", "exec", lab_.exit().name(), nft_, "delete", "table",
                      "inet", table(exit)});
  }

 private:
  static std::string table(const LabExit& exit) {
    std::string name = "karvo_lab_blackhole_" + std::string(exit.tag);
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    return name;
  }
  const Lab& lab_;
  std::string nft_;
};

// The inodes of this process's sockets.
std::set<std::string> ownSockets() {
  std::set<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Whether this process has a connection open to the core's control API or to the target: a
// probe waiting on the core (whose delay-test limit is real time) or on the tunnel. Direct
// connects to the exits are not counted: their limit is the scheduler's.
bool probeInFlight(uint16_t controlPort) {
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::set<std::string> open;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos || inode.empty() || inode == "0") continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::stoul(remote.substr(0, colon), nullptr, 16));
    const auto port = static_cast<uint16_t>(std::stoul(remote.substr(colon + 1), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    if ((kControlHost == text && port == controlPort) || kTargetAddress == text) {
      open.insert(inode);
    }
  }
  if (open.empty()) return false;
  for (const std::string& own : ownSockets()) {
    if (open.count(own)) return true;
  }
  return false;
}

// This process trusts the lab's CA while it lives, as the core does through SSL_CERT_FILE.
class TrustedLabCa {
 public:
  explicit TrustedLabCa(const Lab& lab) : before_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration tls = before_;
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(QString::fromStdString(lab.caFile()), QSsl::Pem,
                                  QSslCertificate::PatternSyntax::FixedString);
    if (ca.isEmpty()) throw LabError("cannot read the lab's CA " + lab.caFile());
    tls.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(tls);
  }
  ~TrustedLabCa() { QSslConfiguration::setDefaultConfiguration(before_); }
  TrustedLabCa(const TrustedLabCa&) = delete;
  TrustedLabCa& operator=(const TrustedLabCa&) = delete;

 private:
  QSslConfiguration before_;
};

// The application's tunnel side as the app wires it: the engine plugin over the session's daemon,
// the tunnel controller and the supervisors with their own probes. Made inside the client
// namespace (the plugin's worker thread and every probe's socket start out there), trusting the
// lab's CA. Time runs on a manual scheduler; runUntil moves it.
struct SupervisedApp {
  SupervisedApp(const TunnelSession& session, karvo::AppManifest manifest, std::string location)
      : engine(messenger.app(), std::nullopt),
        network(std::make_shared<OnlineConnectivity>()),
        prefs(karvo::UserPrefs("en", std::move(location), {}, true, true, false),
              std::make_shared<MemoryPrefsStore>()),
        scheduler(QDateTime::currentDateTime()) {
    registry.add(karvo::engine::createKarvoEnginePlugin());
    snapshot.phase = karvo::SubscriptionPhase::ready;
    snapshot.manifest = std::move(manifest);

    karvo::TunnelControllerParts parts;
    parts.engine = &engine;
    parts.network = &network;
    parts.prefs = &prefs;
    parts.journal = &journal;
    parts.scheduler = &scheduler;
    parts.manifest = [this] { return snapshot.manifest; };
    parts.nat64Discovery = []() -> QCoro::Task<std::optional<karvo::Nat64Prefix>> {
      co_return std::nullopt;
    };
    parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
    parts.clashApiSecret = session.secret();
    controller = std::make_unique<karvo::TunnelController>(std::move(parts));

    karvo::SupervisorParts sp;
    sp.controller = controller.get();
    sp.network = &network;
    sp.prefs = &prefs;
    sp.journal = &journal;
    sp.scheduler = &scheduler;
    sp.clashApiSecret = session.secret();
    // As the app does: the port of the profile last applied (each start picks its own).
    sp.clashApiPortSource = [this] { return controlPort(); };
    // The core's delay tests measure over https only; it trusts the lab's CA.
    sp.exitProbeUrls = {
        QUrl(QString::fromStdString("https://" + std::string(kTargetAddress) + "/generate_204"))};
    // The health transfer goes through the tunnel to the target, over https only, trusting the
    // lab's CA; the target answers any path with 200 and the address it saw.
    sp.healthTargets = {karvo::HealthTarget{
        QUrl(QString::fromStdString("https://" + std::string(kTargetAddress) + "/health")), 200,
        64}};
    // The delay test's limit is the core's, in real time; the others are in scheduler time,
    // which runs about fifty times faster than the processes here when no probe waits.
    sp.probeTimeout = 2s;
    sp.connectTimeout = 30s;
    sp.disconnectWait = 300s;
    karvo::supervision::CatalogAccess catalog;
    catalog.refresh = [this](std::chrono::milliseconds) -> QCoro::Task<> {
      ++refreshes;
      co_return;
    };
    catalog.snapshot = [this] { return snapshot; };
    sp.catalog = catalog;
    supervisors = std::make_unique<karvo::Supervisors>(std::move(sp));
    supervisors->start();
  }

  // Scheduler time stands still while a probe waits on the core or the tunnel (at most 5 s of
  // real time each), so limits in scheduler time judge what the core answered, not how fast
  // this machine is.
  // The control port of the core the engine started last.
  [[nodiscard]] uint16_t controlPort() const {
    const auto& api = engine.clashApi();
    return api && api->port > 0 ? static_cast<uint16_t>(api->port) : kControlPort;
  }

  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (std::chrono::seconds passed{0}; passed < limit && !done(); passed += 1s) {
      QElapsedTimer slice;
      slice.start();
      while (slice.elapsed() < 20) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QElapsedTimer held;
      held.start();
      while (probeInFlight(controlPort()) && held.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::usleep(1000);
      }
      scheduler.advance(1s);
    }
    return done();
  }
  [[nodiscard]] bool logged(const std::string& prefix) const {
    for (const karvo::JournalEntry& entry : journal.entries()) {
      if (entry.msg.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  [[nodiscard]] std::string journalText() const {
    std::string out;
    for (const karvo::JournalEntry& entry : journal.entries()) out += entry.msg + "\n";
    return out;
  }
  [[nodiscard]] bool connected() const {
    return controller->tunnelState().state == karvo::TunnelState::connected;
  }

  karvo::toolkit::Messenger messenger;
  karvo::toolkit::PluginRegistry registry{messenger};
  karvo::engine::PlatformTunnelEngine engine;
  karvo::ConnectivityNetworkMonitor network;
  karvo::UserPrefsNotifier prefs;
  karvo::EventJournal journal;
  karvo::ManualScheduler scheduler;
  karvo::SubscriptionSnapshot snapshot;
  int refreshes = 0;
  std::unique_ptr<karvo::TunnelController> controller;
  std::unique_ptr<karvo::Supervisors> supervisors;
};

class SupervisionLabTest : public LabFixture {
 protected:
  void TearDown() override {
    ::unsetenv(karvo::engine::kHelperSocketOverride);
    ::unsetenv("XDG_DATA_HOME");
  }
  // Where the plugin finds the session's daemon and writes its configuration file.
  static void useSession(const Lab& lab, const HomeDataDir& data) {
    ::setenv(karvo::engine::kHelperSocketOverride,
             (lab.workDir() + "/helper-root/run/ostrel-helper.sock").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  }
};

TEST_F(SupervisionLabTest, DeadExitSwitchesToAutoThenAllDeadGivesUpAndReturns) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const std::string nft = nftProgram();
  if (nft.empty()) {
    if (realCoreRequired()) FAIL() << "nft (nftables) is not installed";
    GTEST_SKIP() << "nft (nftables) is not installed";
  }
  QElapsedTimer wall;
  wall.start();
  Lab lab(core);
  TunnelSession session(lab, core);
  HomeDataDir data;
  useSession(lab, data);
  Blackholes blackholes(lab, nft);
  const LabExit& exitA = kExits[0];
  const LabExit& exitB = kExits[1];
  auto corePid = [&session]() -> long long {
    const DaemonAnswer status = session.status();
    return status.ok && status.running ? status.pid : 0;
  };

  {
    EnteredNamespace entered(lab.client());
    const TrustedLabCa trusted(lab);
    SupervisedApp app(session, karvo::AppManifest::fromJson(catalogserver::labManifest()),
                      std::string(exitA.tag));
    karvo::TunnelController& controller = *app.controller;
    karvo::Supervisors& supervisors = *app.supervisors;

    QCoro::Task<> connecting = controller.connect();
    ASSERT_TRUE(app.runUntil([&] { return app.connected(); }, 500s))
        << app.journalText() << session.logs();
    const long long firstCore = corePid();
    ASSERT_GT(firstCore, 0);
    const int64_t userActions = controller.userActionCount();
    // The start was confirmed at once: traffic passes through the selected exit.
    ASSERT_TRUE(app.runUntil([&] { return app.logged("watchdog: healthy"); }, 30s))
        << app.journalText() << session.logs();

    // The selected exit stops answering; the other still does.
    blackholes.drop(exitA);
    ASSERT_TRUE(app.runUntil([&] { return app.logged("watchdog: switchedToAuto"); }, 400s))
        << app.journalText() << session.logs();
    EXPECT_EQ(app.prefs.value().location(), "auto");
    // The core's own selector moved, not just the stored choice.
    const HttpResult selector =
        ControlApi(lab.client(), session.secret(), app.controlPort()).get("/proxies/karvo");
    EXPECT_EQ(nlohmann::json::parse(selector.body, nullptr, false).value("now", std::string()),
              "auto")
        << selector.status << " " << selector.body << selector.error;
    EXPECT_EQ(controller.tunnelState().state, karvo::TunnelState::connected);
    EXPECT_EQ(corePid(), firstCore) << "the core was restarted instead of moved";
    EXPECT_EQ(::kill(static_cast<pid_t>(firstCore), 0), 0);
    EXPECT_EQ(app.refreshes, 0);
    EXPECT_FALSE(supervisors.watchdogGaveUp());

    // Now every exit of automatic choice is gone: restart, still dead, give up.
    blackholes.drop(exitB);
    ASSERT_TRUE(app.runUntil([&] { return supervisors.watchdogGaveUp(); }, 600s))
        << app.journalText() << session.logs();
    EXPECT_TRUE(app.logged("watchdog: every exit of auto dead"));
    EXPECT_TRUE(app.logged("watchdog: gaveUp"));
    EXPECT_EQ(app.refreshes, 1);
    EXPECT_TRUE(supervisors.coolingDownUntil().has_value());
    EXPECT_EQ(controller.userActionCount(), userActions);
    ASSERT_TRUE(app.runUntil([&] { return corePid() == 0; }, 60s));

    // The first try finds no exit answering; the exits come back before the second.
    ASSERT_TRUE(app.runUntil([&] { return app.logged("auto-return: next try in 2 min"); }, 120s))
        << app.journalText();
    EXPECT_EQ(corePid(), 0);
    blackholes.restore(exitA);
    blackholes.restore(exitB);
    ASSERT_TRUE(app.runUntil([&] { return app.logged("auto-return: back after"); }, 200s))
        << app.journalText() << session.logs();
    EXPECT_TRUE(app.logged("auto-return: back after 2 tries via healthy (exits alive via "))
        << app.journalText();
    EXPECT_TRUE(app.connected());
    EXPECT_GT(corePid(), 0);
    EXPECT_NE(corePid(), firstCore);
    EXPECT_FALSE(supervisors.watchdogGaveUp());
    EXPECT_FALSE(supervisors.coolingDownUntil().has_value());
    EXPECT_EQ(controller.userActionCount(), userActions);

    QCoro::Task<> disconnecting = controller.disconnect();
    EXPECT_TRUE(app.runUntil([&] { return disconnecting.isReady() && corePid() == 0; }, 60s));
    karvo::blockingWait(app.engine.dispose());
  }
  EXPECT_LT(wall.elapsed(), 60'000);
}

// Every exit refuses the client's credential (a wrong vless uuid): the core starts, the daemon
// reports it running and the plugin reports "connected", yet nothing passes. Within 15 s of
// "connected" the app must be on the watchdog's dead-exit path, and in the end not connected,
// with the daemon's block still in place until the user disconnects.
TEST_F(SupervisionLabTest, AWrongExitCredentialGoesTheDeadExitWayWithinFifteenSeconds) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  TunnelSession session(lab, core);
  HomeDataDir data;
  useSession(lab, data);
  nlohmann::ordered_json manifest = catalogserver::labManifest();
  int refused = 0;
  for (auto& outbound : manifest["profile"]["singbox"]["outbounds"]) {
    if (outbound.contains("uuid")) {
      outbound["uuid"] = "5c1e0a3e-1b7e-4c55-9a53-00000000bad0";
      ++refused;
    }
  }
  ASSERT_EQ(refused, static_cast<int>(kExits.size()));
  const std::string selected(kExits[0].tag);

  {
    EnteredNamespace entered(lab.client());
    const TrustedLabCa trusted(lab);
    SupervisedApp app(session, karvo::AppManifest::fromJson(manifest), selected);
    karvo::TunnelController& controller = *app.controller;

    // The first "connected" a start reports, in scheduler and in real time.
    std::optional<QDateTime> connectedAt;
    QElapsedTimer sinceConnected;
    QObject::connect(&controller, &karvo::TunnelController::engineStatusChanged, &controller,
                     [&](const karvo::TunnelStatus& status) {
                       if (status.state == karvo::TunnelState::connected && !connectedAt) {
                         connectedAt = app.scheduler.now();
                         sinceConnected.start();
                       }
                     });
    QCoro::Task<> connecting = controller.connect();
    ASSERT_TRUE(app.runUntil([&] { return connectedAt.has_value(); }, 500s))
        << app.journalText() << session.logs();
    const std::string deadLine = "watchdog: every exit of " + selected + " dead";
    ASSERT_TRUE(app.runUntil([&] { return app.logged(deadLine); }, 60s))
        << app.journalText() << session.logs();
    EXPECT_LE(connectedAt->secsTo(app.scheduler.now()), 15) << app.journalText();
    EXPECT_LE(sinceConnected.elapsed(), 15'000) << app.journalText();
    EXPECT_TRUE(app.logged("watchdog: connected, but nothing passes through " + selected))
        << app.journalText();

    // The restart does not help either: the watchdog gives up and says so on the home screen
    // (the give-up flag), and the tunnel is not left standing as "Connected".
    ASSERT_TRUE(app.runUntil([&] { return app.supervisors->watchdogGaveUp(); }, 120s))
        << app.journalText() << session.logs();
    EXPECT_EQ(app.refreshes, 1);
    EXPECT_NE(controller.tunnelState().state, karvo::TunnelState::connected);
    EXPECT_TRUE(app.runUntil(
        [&] {
          const DaemonAnswer status = session.status();
          return status.ok && !status.running;
        },
        30s));
    // None of the watchdog's stops was the user's: the block held through the restart and holds
    // now, with the core down, and the app knows it.
    EXPECT_TRUE(session.status().blocking);
    EXPECT_TRUE(app.runUntil([&] { return controller.blocking(); }, 10s));

    // The user's disconnect drops it.
    QCoro::Task<> disconnecting = controller.disconnect();
    EXPECT_TRUE(app.runUntil([&] { return disconnecting.isReady(); }, 60s));
    EXPECT_FALSE(session.status().blocking);
    EXPECT_TRUE(app.runUntil([&] { return !controller.blocking(); }, 10s));
    karvo::blockingWait(app.engine.dispose());
  }
}

}  // namespace
}  // namespace netlab
