// The home screen over the real tunnel controller (with the scripted engine under it), the real
// subscription state, network monitor and update flow: the issue derivation and its texts, the
// ball's tap through connect, retry, check-network and refresh, the session row with its 250 ms
// refresh, the expired nudge and the input gate.
#include "features/home/home_state.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>

#include "../support/wake_all.h"
#include "engine/fake_tunnel_engine.h"
#include "features/servers/server_list.h"
#include "harness/fixture.h"
#include "state/entry_state.h"
#include "state/startup_state.h"
#include "state/subscription_state.h"
#include "update/update_flow.h"

// Found by argument-dependent lookup, so it has to sit in the global namespace beside QString
// rather than in karvo. With it, a failed EXPECT_EQ on two labels prints them as readable UTF-8
// text.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << s.toStdString();
}

namespace karvo {
namespace {

using namespace std::chrono_literals;
using Issue = HomeState::Issue;

// Reuses an application that already exists, since Qt allows one instance per process. Both
// helpers below depend on it: posted events and timers need a QCoreApplication to be handled.
void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these are
  // static like the application itself. Locals would dangle after the first call returns.
  static int argc = 1;
  static char name[] = "karvo_screen_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Runs the real event loop, timers included, until `done` holds or `ms` of wall time have passed.
// A condition that already holds returns at once without handling any event. ManualScheduler time
// does not move here; a test advances that itself.
template <typename Done>
bool runUntil(Done done, int ms = 5000) {
  const QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    // The 10 ms limit bounds one round of event handling, so a steady stream of events cannot keep
    // the condition and the deadline from being looked at again.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  // Asked once more after the loop, so a condition met during the very last round still counts as
  // success even though the deadline has expired.
  return done();
}
// Handles posted events without waiting for timers, which suits steps that complete by posting
// alone. The repeated passes leave room for work that posts further work. Something driven by a
// real timer, such as the session row's refresh, needs runUntil() instead.
void deliver() {
  for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents();
}

// Reads as if nothing had ever been stored and drops what is written, so no preference passes from
// one test to another.
class MemoryPrefsStore final : public PrefsStore {
 public:
  std::optional<std::string> read() override { return std::nullopt; }
  void write(const std::string&) override {}
};

// A hold point for coroutines. With `held` false, pass() runs straight through; with it true,
// callers park until release(), which lets a test look at the screen in the middle of an
// operation.
struct Gate : testing::WakeAll {
  bool held = false;
  void release() {
    // Cleared before the waiters are woken: pass() tests `held` again after each wake, and a
    // waiter that still found it true would go back to waiting with nobody left to wake it.
    held = false;
    wakeAll();
  }
  QCoro::Task<> pass() {
    while (held) co_await wait();
  }
};

// Connectivity with two ways to change it. set() stores the kinds and signals them, so the monitor
// hears of the change; assigning `kinds` directly stays silent until somebody runs a check. The
// offline test relies on that difference.
class ScriptedConnectivity final : public ConnectivitySource {
 public:
  QCoro::Task<ConnectionKinds> checkConnectivity() override {
    auto passing = gate.pass();
    co_await passing;
    // Read after the gate has been passed, so a check held up by a test answers with the kinds
    // current at its release, not those from when it began.
    co_return kinds;
  }
  void set(ConnectionKinds next) {
    // Stored before the signal goes out, so a listener that reacts by running a check gets the
    // same kinds it was just told about.
    kinds = std::move(next);
    emit connectivityChanged(kinds);
  }
  ConnectionKinds kinds{ConnectionKind::wifi};
  Gate gate;
};

// A subscription snapshot whose manifest has two locations with real exits (or none).
SubscriptionSnapshot snapshot(const char* phase, bool withLocations = true) {
  // The tags must stay in step: de-1 and nl-1 in the locations name the two trojan outbounds, and
  // the selector and the urltest group list the same tags. Renaming one in a single place would
  // leave a location without its exit.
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
        {"type": "selector", "tag": "karvo", "outbounds": ["auto", "de-1", "nl-1"], "default": "auto"},
        {"type": "urltest", "tag": "auto", "outbounds": ["de-1", "nl-1"]},
        {"type": "trojan", "tag": "de-1", "server": "203.0.113.5", "server_port": 443,
         "password": "p", "tls": {"enabled": true, "server_name": "de.example.test"}},
        {"type": "trojan", "tag": "nl-1", "server": "203.0.113.6", "server_port": 443,
         "password": "p", "tls": {"enabled": true, "server_name": "nl.example.test"}}
      ],
      "route": {"final": "karvo"}}},
    "links": [],
    "speedTest": {"url": "https://example.test/s", "maxBytes": 1},
    "app": {"minVersion": "1.0.0", "updateUrl": "https://example.test/u"}
  })");
  // Empties the list but keeps the manifest. For a ready subscription that gives the Servers
  // issue; a test that wants no manifest at all has to reset it on the returned snapshot.
  if (!withLocations) m["locations"] = Json::array();
  // The phase goes through the fixture parser, so `phase` has to be spelled as fixtures spell it,
  // for example "ready" or "legacyPending". The result is dereferenced right away, so a name the
  // parser does not accept is not an option here.
  SubscriptionSnapshot s =
      *parseFixture(QByteArray(R"({"subscription": {"phase": ")") + phase + R"("}})").subscription;
  // Replaces whatever manifest came with the fixture, so the locations a test sees are those of
  // the JSON above.
  s.manifest = AppManifest::fromJson(m);
  return s;
}

// Everything one test needs, with the members public so that a test can script the engine, hold a
// gate or flip a property between two checks. The parts keep pointers to the members and the
// lambdas capture `this`, so a Home has to stay where it was constructed.
struct Home {
  explicit Home(const char* phase = "ready", bool withLocations = true) {
    // Comes first because the objects built below take part in Qt's signals and posted events.
    ensureEventLoop();
    monitor = std::make_unique<ConnectivityNetworkMonitor>(connectivity);
    prefs = std::make_unique<UserPrefsNotifier>(UserPrefs(), std::make_shared<MemoryPrefsStore>());
    // Presented before the controller and the screen exist, so HomeState derives its first issue
    // from this phase and a test can check it without delivering events.
    subscription.present(snapshot(phase, withLocations));
    startup.advanceTo(StartupNotifier::Ready);

    TunnelControllerParts c;
    c.engine = &engine;
    c.network = monitor.get();
    c.prefs = prefs.get();
    c.journal = &journal;
    c.scheduler = &scheduler;
    // Asks the subscription anew on each call instead of capturing a manifest. That is how a
    // manifest presented later, by a refresh for instance, reaches the next connect attempt.
    c.manifest = [this] { return subscription.subscriptionSnapshotProvider().manifest; };
    // The place where tests stop a connect attempt. While connectGate is held the attempt hangs
    // here, ahead of the engine's start, so the pending texts can be read and the engine's script
    // can still be changed. The answer itself is that there is no NAT64 prefix.
    c.nat64Discovery = [this]() -> QCoro::Task<std::optional<Nat64Prefix>> {
      auto passing = connectGate.pass();
      co_await passing;
      co_return std::nullopt;
    };
    c.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> {
      co_return std::vector<std::string>{"198.51.100.1/32"};
    };
    c.clashApiSecret = std::string(32, 's');
    controller = std::make_unique<TunnelController>(std::move(c));

    UpdateFlowSetup setup;
    // Keeps an offered update waiting for the user, so the update row rests at its "is available"
    // text with the Update button.
    setup.autoDownload = false;
    update = std::make_unique<UpdateFlowNotifier>(setup);
    // A binding rather than a copy, so the server list follows a subscription presented later in
    // the test.
    servers.bindableLocations().setBinding(
        [this] { return subscription.bindableLocations().value(); });

    // The bindables are what the screen derives its state from, and the lambdas are what a tap can
    // set off. Connecting, cancelling, disconnecting and the network check go to the real
    // controller and monitor; restore and refresh are replaced by recordings in `calls`.
    HomeParts p;
    p.language = &language;
    p.tunnelState = controller->bindableTunnelState();
    p.connectFailure = controller->bindableConnectFailure();
    p.attemptInFlight = controller->bindableAttemptInFlight();
    p.connect = [this] { return controller->connect(); };
    p.cancel = [this] { return controller->cancel(); };
    p.disconnect = [this] { return controller->disconnect(); };
    p.sessionElapsed = [this] { return controller->sessionClock().elapsed(); };
    p.subscription = &subscription;
    p.restore = [this]() -> QCoro::Task<> {
      calls.push_back("restore");
      co_return;
    };
    // Presents the new snapshot before the task completes, so whoever awaits the refresh already
    // finds the new locations. With `afterRefresh` empty the subscription stays as it was, which
    // plays a refresh that brought nothing.
    p.refresh = [this]() -> QCoro::Task<> {
      calls.push_back("refresh");
      if (afterRefresh) subscription.present(*afterRefresh);
      co_return;
    };
    p.online = monitor->bindableOnlineNow();
    p.checkNetwork = [this] { return monitor->check(); };
    p.updateRequired = &updateRequired;
    p.update = update.get();
    p.watchdogGaveUp = &watchdogGaveUp;
    p.blocking = controller->bindableBlocking();
    p.servers = &servers;
    p.entry = &entry;
    p.startup = &startup;
    p.supportHandle = QStringLiteral("@support");
    // Built last, since the parts point at the controller, monitor, update flow and server list
    // made above.
    home = std::make_unique<HomeState>(std::move(p));
  }

  // Counts exact matches in the engine's recorded calls, so "start" gives the number of starts
  // that reached the engine, not the number of taps.
  [[nodiscard]] size_t count(const std::string& call) const {
    return static_cast<size_t>(std::count(engine.calls.begin(), engine.calls.end(), call));
  }
  // Scripts a start that publishes connecting and then connected, and taps. It asserts nothing
  // itself, so a caller that depends on the result checks connected() afterwards.
  void connectNow() {
    engine.startPublishes = {TunnelStatus{TunnelState::connecting, {}, {}},
                             TunnelStatus{TunnelState::connected, {}, scheduler.now()}};
    home->tap();
    deliver();
  }
  // Takes the signalling route, so the monitor learns of the change without a check; after
  // deliver() the screen's issue can be read.
  void setOnline(bool online) {
    connectivity->set(online ? ConnectionKinds{ConnectionKind::wifi}
                             : ConnectionKinds{ConnectionKind::none});
    deliver();
  }

  // The order of these members matters. They are destroyed in reverse, so `home` goes first, and
  // the controller goes before the prefs, monitor, journal, scheduler and engine that it was given
  // as raw pointers.
  FakeTunnelEngine engine;
  // Time for the controller and its session clock, moved by advance() alone. The screen's own
  // refresh runs on real time, so the session tests need both clocks.
  ManualScheduler scheduler;
  EventJournal journal;
  std::shared_ptr<ScriptedConnectivity> connectivity = std::make_shared<ScriptedConnectivity>();
  std::unique_ptr<ConnectivityNetworkMonitor> monitor;
  std::unique_ptr<UserPrefsNotifier> prefs;
  SubscriptionState subscription;
  StartupNotifier startup;
  EntryNotifier entry;
  ServerList servers;
  std::unique_ptr<TunnelController> controller;
  std::unique_ptr<UpdateFlowNotifier> update;
  QProperty<QString> language{QStringLiteral("en")};
  QProperty<bool> updateRequired{false};
  QProperty<bool> watchdogGaveUp{false};
  Gate connectGate;
  std::optional<SubscriptionSnapshot> afterRefresh;
  std::vector<std::string> calls;
  std::unique_ptr<HomeState> home;
};

// Fixes which issue wins when several conditions hold together. A row changes one or a few inputs
// of an otherwise healthy idle subscription, so its expected issue follows from those changes.
TEST(HomeIssue, DerivationOrder) {
  using P = SubscriptionPhase;
  using T = TunnelState;
  // The kind alone does not settle the issue. `connection` and `profile` share
  // ConnectFailureKind::connection, but the first, with true as its last value, derives
  // Connection, while the unsupported profile, with false, derives Servers.
  const ConnectFailure permission{ConnectFailureKind::permission, "vpn permission denied", true};
  const ConnectFailure offline{ConnectFailureKind::offline, "no route", true};
  const ConnectFailure connection{ConnectFailureKind::connection, "tls", true};
  const ConnectFailure profile{ConnectFailureKind::connection,
                               "This subscription's profile is not supported: vmess", false};
  using In = HomeState::Inputs;
  struct Case {
    const char* name;
    std::function<void(In&)> change;  // applied to a ready subscription with locations
    Issue issue;
  };
  const Case cases[] = {
      {"nothing wrong", [](In&) {}, HomeState::NoIssue},
      {"update required while idle", [](In& i) { i.updateRequired = true; },
       HomeState::UpdateRequired},
      {"update required while connected waits",
       [](In& i) {
         // A tunnel that is up is not interrupted by a required update: the same flag that gives
         // UpdateRequired when idle gives no issue here.
         i.tunnel = T::connected;
         i.updateRequired = true;
       },
       HomeState::NoIssue},
      {"inactive beats permission",
       [&](In& i) {
         // Both conditions hold at once. An ended subscription has to win, because granting the
         // permission would not help the user connect.
         i.phase = P::inactive;
         i.failure = permission;
       },
       HomeState::Expired},
      {"permission", [&](In& i) { i.failure = permission; }, HomeState::Permission},
      {"offline failure",
       [&](In& i) {
         i.tunnel = T::error;
         i.failure = offline;
       },
       HomeState::Offline},
      {"disconnected and offline", [](In& i) { i.online = false; }, HomeState::Offline},
      {"error while offline without an offline failure is not offline",
       [&](In& i) {
         // Being offline counts by itself for a disconnected tunnel, as in the row above. Once the
         // tunnel is in error, the failure kind decides, so this one stays Connection although
         // `online` is false.
         i.tunnel = T::error;
         i.online = false;
         i.failure = connection;
       },
       HomeState::Connection},
      {"storage failure without a manifest",
       [](In& i) {
         i.phase = P::storageFailure;
         i.hasManifest = false;
         i.hasLocations = false;
       },
       HomeState::Storage},
      {"storage failure with a manifest", [](In& i) { i.phase = P::storageFailure; },
       HomeState::NoIssue},
      {"legacy", [](In& i) { i.phase = P::legacyPending; }, HomeState::LegacyCheck},
      {"unreachable without a manifest",
       [](In& i) {
         i.phase = P::unreachable;
         i.hasManifest = false;
         i.hasLocations = false;
       },
       HomeState::Servers},
      {"no locations", [](In& i) { i.hasLocations = false; }, HomeState::Servers},
      {"profile not supported", [&](In& i) { i.failure = profile; }, HomeState::Servers},
      {"reconnecting", [](In& i) { i.tunnel = T::reconnecting; }, HomeState::Reconnecting},
      {"watchdog gave up while idle", [](In& i) { i.watchdogGaveUp = true; },
       HomeState::WatchdogOff},
      {"watchdog while connecting",
       [](In& i) {
         // The watchdog's message belongs to an idle tunnel. During an attempt it would contradict
         // what the screen is doing, so nothing is reported.
         i.tunnel = T::connecting;
         i.watchdogGaveUp = true;
       },
       HomeState::NoIssue},
      {"connection",
       [&](In& i) {
         i.tunnel = T::error;
         i.failure = connection;
       },
       HomeState::Connection},
  };
  for (const Case& c : cases) {
    // Fresh inputs for each row, so a change made by one case cannot leak into the next.
    In in;
    in.phase = P::ready;
    in.hasManifest = true;
    in.hasLocations = true;
    c.change(in);
    EXPECT_EQ(HomeState::derive(in), c.issue) << c.name;
  }
}

// Milliseconds are cut off, not rounded: 3'723'999 ms is 3723 whole seconds, that is 1 h, 2 min
// and 3 s, and the remaining 999 ms do not push it to 01:02:04. Hours are not wrapped into days,
// so 100 h stays 100.
TEST(HomeIssue, SessionTimeHasAtLeastTwoDigitsAndUnlimitedHours) {
  EXPECT_EQ(HomeState::formatSession(0ms), QStringLiteral("00:00:00"));
  EXPECT_EQ(HomeState::formatSession(3'723'999ms), QStringLiteral("01:02:03"));
  EXPECT_EQ(HomeState::formatSession(100h + 5min + 7s), QStringLiteral("100:05:07"));
}

TEST(HomeScreen, IssueTextsInBothLanguages) {
  Home h("ready", false);  // servers
  EXPECT_EQ(h.home->issue(), HomeState::Servers);
  EXPECT_EQ(h.home->label(), QStringLiteral("Couldn’t connect"));
  EXPECT_EQ(h.home->help(), QStringLiteral("Try again a little later"));
  EXPECT_EQ(h.home->contact(), QStringLiteral("or contact us"));
  // The spoken text joins what the screen shows in separate pieces: the label, the VPN's state,
  // the help and the contact line, with the support handle from HomeParts at the end.
  EXPECT_EQ(h.home->spoken(), QStringLiteral("Couldn’t connect. VPN is off. Try again a little "
                                             "later or contact us @support"));
  EXPECT_EQ(h.home->ballName(), QStringLiteral("Try connecting again"));
  EXPECT_FALSE(h.home->cardVisible());
  EXPECT_FALSE(h.home->sessionVisible());
  // The language is a property the texts depend on, so the same HomeState answers in Russian from
  // here on without being rebuilt.
  h.language = QStringLiteral("ru");
  EXPECT_EQ(h.home->label(), QStringLiteral("Не удалось подключиться"));
  EXPECT_EQ(h.home->help(), QStringLiteral("Попробуй чуть позже"));
  EXPECT_EQ(h.home->ballName(), QStringLiteral("Повторить подключение"));

  struct Case {
    const char* phase;
    Issue issue;
    const char* label;
    const char* help;
  };
  const Case cases[] = {
      {"legacyPending", HomeState::LegacyCheck, "Не удаётся проверить ключ",
       "После обновления ключ один раз проверяется онлайн. Повторим автоматически"},
      {"storageFailure", HomeState::Storage, "Сохранённый ключ не читается",
       "Открой меню и введи ключ заново"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    Home r(c.phase, std::string_view(c.phase) != "storageFailure");
    if (std::string_view(c.phase) == "storageFailure") {
      // The fixture form always carries a manifest; drop it to get the storage issue.
      SubscriptionSnapshot s = snapshot(c.phase);
      // Needed because a storage failure that still has a manifest derives no issue at all, as
      // DerivationOrder shows.
      s.manifest.reset();
      r.subscription.present(s);
    }
    r.language = QStringLiteral("ru");
    EXPECT_EQ(r.home->issue(), c.issue);
    EXPECT_EQ(r.home->label(), QString::fromUtf8(c.label));
    EXPECT_EQ(r.home->help(), QString::fromUtf8(c.help));
  }
}

TEST(HomeScreen, TapConnectsTheSessionTicksReconnectingPausesAndATapDisconnects) {
  Home h;
  EXPECT_EQ(h.home->label(), QStringLiteral("Disconnected"));
  EXPECT_EQ(h.home->ball(), HomeState::Centre);
  EXPECT_EQ(h.home->ballName(), QStringLiteral("Move outside the circle — connect VPN"));
  EXPECT_EQ(h.home->detail(), QStringLiteral("Best server"));
  EXPECT_EQ(h.home->cardTitle(), QStringLiteral("Choose country"));
  EXPECT_EQ(h.home->sessionTime(), QString());

  // Held before the tap, so the attempt stops ahead of the engine's start and the halfway ball and
  // the cancel name can be checked.
  h.connectGate.held = true;
  h.home->tap();
  deliver();
  EXPECT_EQ(h.home->pending(), HomeState::Connecting);
  EXPECT_EQ(h.home->label(), QStringLiteral("Connecting…"));
  EXPECT_EQ(h.home->ball(), HomeState::Halfway);
  EXPECT_EQ(h.home->ballName(), QStringLiteral("Cancel connection"));
  // Set while the attempt is still parked; the engine's start comes after the gate and then plays
  // this script.
  h.engine.startPublishes = {TunnelStatus{TunnelState::connecting, {}, {}},
                             TunnelStatus{TunnelState::connected, {}, h.scheduler.now()}};
  h.connectGate.release();
  ASSERT_TRUE(runUntil([&] { return h.home->connected(); }));
  EXPECT_EQ(h.count("start"), 1u);
  EXPECT_EQ(h.home->label(), QStringLiteral("Connected"));
  EXPECT_EQ(h.home->spoken(), QStringLiteral("VPN connected"));
  EXPECT_EQ(h.home->ball(), HomeState::Outside);
  EXPECT_EQ(h.home->ballName(), QStringLiteral("Return to the circle — disconnect VPN"));
  EXPECT_TRUE(h.home->sessionVisible());
  EXPECT_EQ(h.home->sessionLabel(), QStringLiteral("TIME KARVO"));

  // The session row follows the clock once a second (a clock that jumps is caught up at the
  // next tick); hours go past two digits.
  h.scheduler.advance(100h + 5min + 7s);
  // The manual clock has already jumped, but the row changes at its next real 250 ms refresh. The
  // 1500 ms limit leaves several refreshes for that.
  ASSERT_TRUE(runUntil([&] { return h.home->sessionTime() == QStringLiteral("100:05:07"); }, 1500));
  h.scheduler.advance(1s);
  ASSERT_TRUE(runUntil([&] { return h.home->sessionTime() == QStringLiteral("100:05:08"); }, 1500));

  // The network drops: reconnecting, paused with the frozen time, the card stays.
  h.engine.publish(TunnelStatus{TunnelState::reconnecting, {}, h.scheduler.now()});
  deliver();
  EXPECT_EQ(h.home->issue(), HomeState::Reconnecting);
  EXPECT_EQ(h.home->label(), QStringLiteral("Reconnecting…"));
  EXPECT_EQ(h.home->sessionLabel(), QStringLiteral("Paused"));
  EXPECT_EQ(h.home->sessionName(), QStringLiteral("Connection time. Paused"));
  EXPECT_TRUE(h.home->cardVisible());
  EXPECT_EQ(h.home->ballName(), QStringLiteral("Cancel connection"));
  // Ten seconds pass on the session's clock and 300 ms in real time, longer than one 250 ms
  // refresh. The condition is constantly false so that the whole wait is used; a row that still
  // ran would have moved on to 100:05:18.
  h.scheduler.advance(10s);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(h.home->sessionTime(), QStringLiteral("100:05:08"));

  // The tunnel ends while paused: the frozen time goes with it.
  h.engine.publish(TunnelStatus{TunnelState::disconnected, {}, h.scheduler.now()});
  deliver();
  EXPECT_EQ(h.home->label(), QStringLiteral("Disconnected"));
  EXPECT_EQ(h.home->sessionTime(), QString());

  // Published by the engine instead of reached by a tap, so the tap that follows is the
  // disconnecting one and accounts for the single "stop".
  h.engine.publish(TunnelStatus{TunnelState::connected, {}, h.scheduler.now()});
  deliver();
  ASSERT_TRUE(h.home->connected());
  h.home->tap();
  deliver();
  EXPECT_EQ(h.count("stop"), 1u);
  EXPECT_EQ(h.home->label(), QStringLiteral("Disconnected"));
  EXPECT_EQ(h.home->ball(), HomeState::Centre);
  EXPECT_EQ(h.home->sessionTime(), QString());
}

// A tap whose start ends in the engine's error `message`, with the controller's retries spent.
void tapIntoAFailedStart(Home& h, const std::string& message) {
  h.engine.startPublishes = {TunnelStatus{TunnelState::connecting, {}, {}},
                             TunnelStatus{TunnelState::error, message, {}}};
  h.home->tap();
  deliver();
  // The script stays in place, so a retry fails in the same way as the first start. Moving the
  // clock one second at a time, with events delivered in between, lets one attempt finish before
  // the next delay runs out.
  for (int i = 0; i < 3; ++i) {
    h.scheduler.advance(1s);
    deliver();
  }
}

TEST(HomeScreen, AFailedCoreShowsTheConnectionIssueAndATapRetriesKeepingIt) {
  Home h;
  tapIntoAFailedStart(h, "core exited with status 9");
  ASSERT_EQ(h.home->issue(), HomeState::Connection);
  EXPECT_EQ(h.home->label(), QStringLiteral("Couldn’t connect"));
  EXPECT_EQ(h.home->help(), QStringLiteral("Try again\nor choose another country."));
  EXPECT_TRUE(h.home->cardVisible());

  // The retry clears the controller's failure at once; the screen keeps explaining it.
  h.connectGate.held = true;
  h.home->tap();
  deliver();
  // The old issue and the pending state hold together: the issue is kept for the length of the
  // retry, while the pending connect takes over the label and empties the help.
  EXPECT_EQ(h.home->issue(), HomeState::Connection);
  EXPECT_EQ(h.home->pending(), HomeState::Connecting);
  EXPECT_EQ(h.home->label(), QStringLiteral("Connecting…"));
  EXPECT_EQ(h.home->help(), QString());
  h.engine.startPublishes = {TunnelStatus{TunnelState::connected, {}, h.scheduler.now()}};
  h.connectGate.release();
  ASSERT_TRUE(runUntil([&] { return h.home->connected(); }));
  EXPECT_EQ(h.home->issue(), HomeState::NoIssue);
  EXPECT_EQ(h.home->pending(), HomeState::NoPending);
}

TEST(HomeScreen, AStartWhoseBlockCouldNotBeSetUpPointsToTheSwitch) {
  Home h;
  tapIntoAFailedStart(h,
                      "block connections outside the tunnel: core control group: no cgroup2 file "
                      "system is mounted");
  // The same issue as for a core that exits. The engine's message is what selects the longer help
  // about the switch.
  ASSERT_EQ(h.home->issue(), HomeState::Connection);
  EXPECT_EQ(h.home->label(), QStringLiteral("Couldn’t connect"));
  const QString help = QStringLiteral(
      "Connections outside the VPN could not be blocked.\nTo connect without the block, turn off "
      "“Block internet when the VPN drops” in the menu");
  EXPECT_EQ(h.home->help(), help);
  EXPECT_TRUE(h.home->spoken().endsWith(help)) << h.home->spoken().toStdString();
  h.language = QStringLiteral("ru");
  EXPECT_EQ(h.home->help(),
            QStringLiteral("Не удалось заблокировать соединения в обход VPN.\nЧтобы подключиться "
                           "без блокировки, выключите «Блокировать интернет, когда VPN "
                           "отключается» в меню"));
}

TEST(HomeScreen, TheBlockIsSaidWhileItHoldsWithTheTunnelDown) {
  Home h;
  h.connectNow();
  // Takes the status by value and sets `blocking` on its own copy, so the calls below can list
  // just the state, error and time.
  const auto publish = [&h](TunnelStatus status, bool blocking) {
    status.blocking = blocking;
    h.engine.publish(status);
    deliver();
  };
  publish(TunnelStatus{TunnelState::connected, {}, h.scheduler.now()}, true);
  ASSERT_TRUE(h.home->connected());
  EXPECT_EQ(h.home->blockNote(), QString());  // up: the block only stands behind the tunnel

  const QString note = QStringLiteral("Blocking connections until the VPN is back");
  // The core died and the app has not reacted yet: plain disconnected, but nothing leaks.
  publish(TunnelStatus{TunnelState::error, "the tunnel stopped", {}}, true);
  EXPECT_EQ(h.home->blockNote(), note);
  EXPECT_EQ(h.home->spoken(), QStringLiteral("VPN is off. ") + note);
  h.setOnline(false);
  publish(TunnelStatus{TunnelState::connected, {}, h.scheduler.now()}, true);
  // The engine says connected while the monitor says offline, and the screen shows that pair as
  // reconnecting. The tunnel therefore counts as down, and the note appears although the published
  // state is connected.
  ASSERT_EQ(h.home->issue(), HomeState::Reconnecting);
  EXPECT_EQ(h.home->blockNote(), note);
  EXPECT_EQ(h.home->spoken(), QStringLiteral("Reconnecting…. ") + note);
  // Restored before the watchdog part, because a disconnected tunnel without a network derives
  // Offline.
  h.setOnline(true);

  // The watchdog gave up and automatic return waits: the help's "works without encryption" is
  // not true while the block holds, so only the note speaks.
  publish(TunnelStatus{TunnelState::disconnected, {}, {}}, true);
  h.watchdogGaveUp = true;
  ASSERT_EQ(h.home->issue(), HomeState::WatchdogOff);
  EXPECT_EQ(h.home->help(), QString());
  EXPECT_EQ(h.home->spoken(), QStringLiteral("VPN temporarily unavailable. VPN is off. ") + note);
  h.language = QStringLiteral("ru");
  EXPECT_EQ(h.home->blockNote(), QStringLiteral("Соединения заблокированы, пока VPN не вернётся"));
  h.language = QStringLiteral("en");

  // The daemon dropped it: the usual texts come back.
  publish(TunnelStatus{TunnelState::disconnected, {}, {}}, false);
  EXPECT_EQ(h.home->blockNote(), QString());
  EXPECT_TRUE(h.home->help().startsWith(QStringLiteral("The internet works without encryption.")))
      << h.home->help().toStdString();
}

TEST(HomeScreen, PermissionRetryWaitsForPermission) {
  Home h;
  // Stays set for the whole test, so the second tap is refused like the first and the issue is
  // Permission again at the end.
  h.engine.startError = std::make_exception_ptr(TunnelStateError(kVpnPermissionDenied));
  h.home->tap();
  ASSERT_TRUE(runUntil([&] { return h.home->issue() == HomeState::Permission; }));
  EXPECT_EQ(h.home->label(), QStringLiteral("VPN permission needed"));
  EXPECT_EQ(h.home->help(), QStringLiteral("Tap the circle\nand allow the connection"));
  h.connectGate.held = true;
  h.home->tap();
  deliver();
  // The same held attempt reads "Connecting…" after other failures; the Permission issue kept from
  // the first tap changes the wording.
  EXPECT_EQ(h.home->label(), QStringLiteral("Waiting for permission…"));
  EXPECT_EQ(h.home->issue(), HomeState::Permission);
  h.connectGate.release();
  ASSERT_TRUE(runUntil([&] { return h.home->pending() == HomeState::NoPending; }));
  EXPECT_EQ(h.home->issue(), HomeState::Permission);
}

TEST(HomeScreen, OfflineTapChecksTheNetworkAndConnectsOnlyWhenOnline) {
  Home h;
  h.setOnline(false);
  ASSERT_EQ(h.home->issue(), HomeState::Offline);
  EXPECT_EQ(h.home->label(), QStringLiteral("No internet"));
  EXPECT_EQ(h.home->help(), QStringLiteral("Check your Wi-Fi or mobile network"));
  h.home->tap();
  ASSERT_TRUE(runUntil([&] { return h.home->pending() == HomeState::NoPending; }));
  EXPECT_EQ(h.count("start"), 0u);
  EXPECT_EQ(h.home->issue(), HomeState::Offline);

  // The platform has a network again but has not said so yet: the check finds it and connects.
  h.connectivity->kinds = {ConnectionKind::wifi};
  h.engine.startPublishes = {TunnelStatus{TunnelState::connected, {}, h.scheduler.now()}};
  // Holds the check, not the connect, so the checking text can be seen. The label is read right
  // after tap() without delivering events, which means the tap sets the pending state before it
  // returns.
  h.connectivity->gate.held = true;
  h.home->tap();
  EXPECT_EQ(h.home->label(), QStringLiteral("Checking your network…"));
  h.connectivity->gate.release();
  ASSERT_TRUE(runUntil([&] { return h.home->connected(); }));
  EXPECT_EQ(h.count("start"), 1u);
}

TEST(HomeScreen, ServersTapRefreshesFirstAndConnectsOnlyWithLocations) {
  Home h("ready", false);
  h.home->tap();
  ASSERT_TRUE(runUntil([&] { return h.home->pending() == HomeState::NoPending; }));
  EXPECT_EQ(h.calls, std::vector<std::string>{"refresh"});
  EXPECT_EQ(h.count("start"), 0u);
  // The second tap finds locations after its refresh and goes on to connect. The first had nothing
  // new to present and stopped there, hence two refreshes but no start before this point.
  h.afterRefresh = snapshot("ready", true);
  h.engine.startPublishes = {TunnelStatus{TunnelState::connected, {}, h.scheduler.now()}};
  h.home->tap();
  ASSERT_TRUE(runUntil([&] { return h.home->connected(); }));
  EXPECT_EQ(h.calls.size(), 2u);
}

TEST(HomeScreen, ExpiredNudgesOnceThenExplainsAndInputWaitsForEntryAndStartup) {
  Home h("inactive");
  // The nudge is a signal for the view to animate. No view exists here, so the test counts the
  // signals and reports the end of the jump itself through nudgeFinished().
  QSignalSpy nudges(h.home.get(), &HomeState::nudge);
  EXPECT_EQ(h.home->issue(), HomeState::Expired);
  EXPECT_EQ(h.home->label(), QStringLiteral("Disconnected"));
  EXPECT_EQ(h.home->spoken(), QStringLiteral("VPN is off"));
  EXPECT_FALSE(h.home->showRenew());
  h.home->tap();
  h.home->tap();  // during the jump
  EXPECT_EQ(nudges.count(), 1);
  h.home->nudgeFinished();
  EXPECT_TRUE(h.home->expiredShown());
  EXPECT_EQ(h.home->label(), QStringLiteral("Your subscription has ended"));
  EXPECT_TRUE(h.home->showRenew());
  EXPECT_EQ(h.home->help(), QString());
  // Once the explanation is showing, a further tap neither nudges again nor starts the engine.
  h.home->tap();
  EXPECT_EQ(nudges.count(), 1);
  EXPECT_EQ(h.count("start"), 0u);
  // A new subscription clears the flag.
  h.subscription.present(snapshot("ready"));
  h.subscription.present(snapshot("inactive"));
  EXPECT_FALSE(h.home->expiredShown());

  Home g;
  g.entry.beginGrowing();
  EXPECT_FALSE(g.home->inputEnabled());
  // Dropped while the entry animation grows: even after events are delivered, no start has reached
  // the engine.
  g.home->tap();
  deliver();
  EXPECT_EQ(g.count("start"), 0u);
  g.entry.cancel();
  EXPECT_TRUE(g.home->inputEnabled());
}

TEST(HomeScreen, UpdateRequiredWaitsForIdleAndTheUpdateRowFollowsTheFlow) {
  Home h;
  h.update->build(AppUpdate{
      PlatformRelease{"1.4.0", 3000, 10, std::string(64, 'a'), {"https://example.test/karvo.tar"}},
      true});
  // Separate from the offer built above. This property raises the issue and blocks connecting,
  // while the update flow supplies the version and the row.
  h.updateRequired = true;
  EXPECT_EQ(h.home->issue(), HomeState::UpdateRequired);
  EXPECT_EQ(h.home->label(), QStringLiteral("Update KARVO to continue"));
  EXPECT_TRUE(h.home->showUpdateButton());
  EXPECT_TRUE(h.home->updateRowVisible());
  EXPECT_EQ(h.home->updateStatus(), QStringLiteral("Version 1.4.0 is available"));
  EXPECT_EQ(h.home->updateButton(), QStringLiteral("Update"));
  EXPECT_EQ(h.home->updateRowName(), QStringLiteral("Version 1.4.0 is available. Update"));
  h.home->tap();
  deliver();
  EXPECT_EQ(h.count("start"), 0u);
  // Withdrawing the offer hides the row even though updateRequired is still true, so the row
  // depends on the flow and not on the issue.
  h.update->build(std::nullopt);
  EXPECT_FALSE(h.home->updateRowVisible());
}

}  // namespace
}  // namespace karvo
