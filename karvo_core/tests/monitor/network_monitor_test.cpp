// The network monitor over a fake connectivity source: the kind mapping, what each notification
// emits, duplicate notifications, check() and the QNetworkInformation mapping.
#include "network/network_monitor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <stdexcept>

#include "device/device_facts.h"
#include "network/network_monitor_qt.h"

namespace karvo {
namespace {

using K = ConnectionKind;
using Reach = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;

// Creates the application object once per process and reuses an existing one, since Qt allows only
// one at a time. Tests that need an event loop or Qt plugins call it first.
void ensureApplication() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps references to argc and argv, so these must live as long as the
  // application; static storage ensures that.
  static int argc = 1;
  static char name[] = "karvo_core_monitor_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Runs a task on a nested event loop; the fake answers without waiting, so a short deadline is
// only a guard against a hang.
template <typename T>
T run(QCoro::Task<T> task) {
  // Stays empty until the task delivers, and so also tells whether the loop is still needed.
  std::optional<T> value;
  QEventLoop loop;
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine copies
  // parameters into its own frame, while captures stay in the lambda object.
  auto collect = [](QCoro::Task<T> task, std::optional<T>* value,
                    QEventLoop* loop) -> QCoro::Task<> {
    value->emplace(co_await std::move(task));
    loop->quit();
  };
  collect(std::move(task), &value, &loop);
  // A task that completes at once has already filled the value and called quit() on a loop that
  // was not running. Entering exec() after that would wait for the full deadline, hence the check.
  if (!value) {
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  // Reached after the deadline, or when the task threw and emplace was never run. There is no
  // value to return, so the process stops.
  if (!value) std::abort();
  return std::move(*value);
}

class FakeConnectivity : public ConnectivitySource {
 public:
  QCoro::Task<ConnectionKinds> checkConnectivity() override {
    // Thrown inside a coroutine, so the exception is kept in the task and surfaces where the
    // caller awaits it.
    if (fail) throw std::runtime_error("connectivity unavailable");
    co_return ConnectionKinds(current);
  }
  // Stores the list before emitting, so a slot that calls checkConnectivity() gets the same answer
  // as the notification.
  void notify(const ConnectionKinds& kinds) {
    current = kinds;
    emit connectivityChanged(kinds);
  }
  // Tests may set this directly, which changes the next answer without sending a notification.
  ConnectionKinds current{K::wifi};
  bool fail = false;
};

// Everything the monitor emitted, in order, as "online=true" or "network=wifi".
struct Recorder {
  // Both lambdas hold this, so the recorder must stay at the same address for as long as the
  // monitor can emit. The two signals share one list, which lets tests check the order between
  // them.
  explicit Recorder(NetworkMonitor& monitor) {
    QObject::connect(&monitor, &NetworkMonitor::onlineChanged, [this](bool online) {
      events.push_back(online ? "online=true" : "online=false");
    });
    QObject::connect(&monitor, &NetworkMonitor::networkChanged, [this](const QString& key) {
      events.push_back("network=" + key.toStdString());
    });
  }
  // Hands over the events and leaves the list empty, so each expectation sees only what happened
  // since the previous call.
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

// A list is online as soon as it holds a kind other than none. For the type, mobile beats wifi and
// wifi beats the rest, whatever the position: none, ethernet, wifi gives online and "wifi".
// Ethernet and vpn alone are online but of type "other".
TEST(NetworkMonitor, KindsMapToOnlineAndType) {
  struct Case {
    ConnectionKinds kinds;
    bool online;
    const char* type;
  };
  const Case cases[] = {
      {{}, false, "other"},
      {{K::none}, false, "other"},
      {{K::wifi, K::mobile}, true, "mobile"},
      {{K::wifi}, true, "wifi"},
      {{K::ethernet}, true, "other"},
      {{K::none, K::ethernet, K::wifi}, true, "wifi"},
      {{K::vpn}, true, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOnlineFrom(c.kinds), c.online) << c.kinds.size();
    EXPECT_EQ(networkTypeFrom(c.kinds), QString(c.type)) << c.kinds.size();
  }
}

// Disconnected wins over the medium, so Wi-Fi without a connection becomes none. Site and Local
// reachability still yield the medium's kind, which counts as online.
TEST(NetworkMonitor, NetworkInformationMapsToKinds) {
  struct Case {
    Reach reachability;
    Medium medium;
    ConnectionKinds kinds;
  };
  const Case cases[] = {
      {Reach::Disconnected, Medium::WiFi, {K::none}},
      {Reach::Online, Medium::WiFi, {K::wifi}},
      {Reach::Online, Medium::Cellular, {K::mobile}},
      {Reach::Site, Medium::Ethernet, {K::ethernet}},
      {Reach::Local, Medium::Bluetooth, {K::bluetooth}},
      {Reach::Unknown, Medium::Unknown, {K::other}},  // cannot tell: online on an "other" net
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionKindsFrom(c.reachability, c.medium), c.kinds);
  }
}

// One monitor goes through the whole sequence, so every expectation depends on the state left by
// the notifications before it.
TEST(NetworkMonitor, NotificationsEmitWhatChanged) {
  ensureApplication();
  auto source = std::make_shared<FakeConnectivity>();
  ConnectivityNetworkMonitor monitor(source);
  Recorder recorder(monitor);
  // Before any notification: online on an "other" network.
  EXPECT_TRUE(monitor.onlineNow());
  EXPECT_EQ(monitor.networkType(), "other");
  EXPECT_EQ(monitor.networkKey(), "other");

  source->notify({K::wifi});
  // No online event here, because the monitor already started out as online.
  EXPECT_EQ(recorder.take(), Events{"network=wifi"});
  source->notify({K::wifi});  // the same list again
  EXPECT_EQ(recorder.take(), Events{});
  source->notify({K::wifi, K::mobile});  // Wi-Fi to mobile: a network change only
  EXPECT_EQ(recorder.take(), Events{"network=mobile"});
  source->notify({});  // everything gone
  // The online change is emitted before the network change, and the same order applies when the
  // connection returns.
  EXPECT_EQ(recorder.take(), (Events{"online=false", "network=none"}));
  EXPECT_FALSE(monitor.onlineNow());
  // Offline, the key is "none" while an empty list maps to the type "other"; the key can therefore
  // tell being offline from being on an unnamed network.
  EXPECT_EQ(monitor.networkKey(), "none");
  source->notify({K::none});  // another list, the same state
  EXPECT_EQ(recorder.take(), Events{});
  source->notify({K::ethernet});
  EXPECT_EQ(recorder.take(), (Events{"online=true", "network=other"}));
  EXPECT_EQ(monitor.networkType(), "other");
}

TEST(NetworkMonitor, CheckAsksAndApplies) {
  ensureApplication();
  auto source = std::make_shared<FakeConnectivity>();
  ConnectivityNetworkMonitor monitor(source);
  Recorder recorder(monitor);
  QProperty<bool> isOnline;
  // Binds a separate property to the monitor's, to show that dependants are updated along with the
  // signals.
  isOnline.setBinding(monitor.bindableOnlineNow().makeBinding());

  // Set without notify(), so the monitor learns of it only through check().
  source->current = {K::none};
  EXPECT_FALSE(run(monitor.check()));
  EXPECT_FALSE(isOnline.value());
  EXPECT_EQ(recorder.take(), (Events{"online=false", "network=none"}));
  source->current = {K::mobile};
  EXPECT_TRUE(run(monitor.check()));
  EXPECT_TRUE(isOnline.value());
  EXPECT_EQ(recorder.take(), (Events{"online=true", "network=mobile"}));

  EXPECT_EQ(run(monitor.queryNetworkType()), "mobile");
  source->fail = true;
  // A failing source does not throw through queryNetworkType(); it answers "other", although the
  // last known type was "mobile".
  EXPECT_EQ(run(monitor.queryNetworkType()), "other");
  EXPECT_EQ(recorder.take(), Events{});  // asking for the type changes nothing
}

TEST(NetworkMonitor, WithoutABackendTheMachineIsOnlineOnAnOtherNetwork) {
  ensureApplication();
  // Hide the backend plugins: with no library path, none can be loaded in this process.
  QTemporaryDir empty;
  // The paths belong to the whole process, so they are saved here and put back right after the
  // source is built; otherwise later plugin loading would fail too.
  const QStringList paths = QCoreApplication::libraryPaths();
  QCoreApplication::setLibraryPaths({empty.path()});
  auto source = std::make_shared<NetworkInformationSource>();
  QCoreApplication::setLibraryPaths(paths);
  // Changing the paths does not unload a backend that is already present, and then the fixed
  // expectations below would not apply.
  if (source->hasBackend()) {
    GTEST_SKIP() << "a QNetworkInformation backend ("
                 << QNetworkInformation::instance()->backendName().toStdString()
                 << ") is loaded; its answers depend on this machine";
  }
  ConnectivityNetworkMonitor monitor(source);
  // Without a backend the source answers other instead of none, so the monitor does not treat the
  // machine as offline.
  EXPECT_EQ(run(source->checkConnectivity()), ConnectionKinds{K::other});
  EXPECT_TRUE(run(monitor.check()));
  EXPECT_EQ(monitor.networkKey(), "other");
}

TEST(DeviceFacts, DesktopFacts) {
  ensureApplication();
  const DeviceInfo info = deviceInfo();
#ifdef Q_OS_MACOS
  // The kernel type on macOS is "darwin", so this platform name cannot come from the same call as
  // in the other branch.
  EXPECT_EQ(info.platform, "macos");
#else
  EXPECT_EQ(info.platform, QSysInfo::kernelType().toLower());
#endif
  EXPECT_EQ(info.platform, info.platform.toLower());
  EXPECT_TRUE(info.model.isEmpty());
  EXPECT_TRUE(info.carrier.isEmpty());
  EXPECT_TRUE(excludedApps().isEmpty());
  VpnLockdownNotifier lockdown;
  // Neither a refresh nor a tunnel change moves the value away from the default on the desktop.
  lockdown.refresh();
  lockdown.tunnelConnectedChanged(false);
  EXPECT_EQ(lockdown.value(), VpnLockdown{});
}

}  // namespace
}  // namespace karvo
