// Application start-up.
#include "app_runtime.h"

#include <karvo_build_settings.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <cstdio>
#include <exception>

#include "async/scheduler.h"
#include "config/catalog_keys.h"
#include "device/device_facts.h"
#include "device/device_id.h"
#include "device/device_identity.h"
#include "diag/core_version.h"
#include "diag/diag_client.h"
#include "diag/diag_report_collector.h"
#include "diag/engine_report_sources.h"
#include "diag/journal_feed.h"
#include "diagnostics/clash_exits_probe.h"
#include "engine/fake_tunnel_engine.h"
#include "event_channel.h"
#include "features/home/home_state.h"
#include "features/home/window_presence.h"
#include "features/key/key_screen_state.h"
#include "features/report/report_screen_state.h"
#include "features/shell/close_guard.h"
#include "features/shell/desktop_motion.h"
#include "features/tray/tray_icon.h"
#include "harness/delayed_secure_items.h"
#include "harness/fixed_clock.h"
#include "harness/fixed_connectivity.h"
#include "harness/fixture.h"
#include "harness/settled_capture.h"
#include "karvo_build_settings.h"
#include "manifest/manifest_client.h"
#include "messenger.h"
#include "method_channel.h"
#include "network/catalog_addresses.h"
#include "network/nat64.h"
#include "network/network_monitor.h"
#include "platform_tunnel_engine.h"
#include "prefs/prefs_store.h"
#include "prefs/user_prefs_notifier.h"
#include "remote/remote_control.h"
#include "state/clash_secret.h"
#include "state/diag_report_notifier.h"
#include "state/tunnel_controller.h"
#include "subscription/deep_link.h"
#include "subscription/in_memory_secure_items.h"
#include "subscription/subscription_provider.h"
#include "subscription/subscription_store.h"
#include "supervision/desktop_notifier.h"
#include "supervision/foreground_signal.h"
#include "supervision/supervisors.h"
#include "update/https_release_transport.h"
#include "update/linux_update_installer.h"
#include "update/reconnect_marker.h"
#include "update/release_download.h"

namespace karvo {

namespace {

// A fixture's preferences live in memory: a development run never touches the user's profile.
class MemoryPrefsStore final : public PrefsStore {
 public:
  // Starts from the fixture's own text. When the fixture gives none, read() returns nullopt until
  // the first write(), and what is written is gone when the store is destroyed.
  explicit MemoryPrefsStore(std::optional<std::string> text) : _text(std::move(text)) {}
  std::optional<std::string> read() override { return _text; }
  void write(const std::string& text) override { _text = text; }

 private:
  std::optional<std::string> _text;
};

// The fonts every screen uses, from the resources, so that text looks the same on every machine.
void loadBundledFonts() {
  // entryList() returns bare file names such as "a.otf", so filePath() has to put the directory
  // back before a font can be opened. The name filters keep other resources in that folder out.
  const QDir fonts(QStringLiteral(":/assets/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf")})) {
    // addApplicationFont() returns -1 on failure and an id from 0 upwards otherwise. A font that
    // does not load is logged and the loop goes on, so one bad file costs that face and not the
    // start-up.
    if (QFontDatabase::addApplicationFont(fonts.filePath(name)) < 0) {
      qWarning().noquote() << "fonts: cannot load" << name;
    }
  }
}

FeedTunnelStatus feedStatus(const TunnelStatus& status) {
  return {std::string(tunnelStateName(status.state)), status.error};
}

// The update this build is offered by a manifest's release document; none without a manifest.
AppUpdate offeredUpdate(const std::optional<AppManifest>& manifest) {
  // An empty AppUpdate has no release, and feedUpdate() and the update flow's derive step both
  // read that as "nothing offered". Callers therefore need no separate case for a missing
  // manifest.
  if (!manifest) return {};
  return appUpdate(manifest->app().release, buildUpdateContext(), pinnedUpdateKeys());
}

FeedAppUpdate feedUpdate(const AppUpdate& update) {
  // The journal feed takes the build as text, so a release with build 42 becomes kind available
  // and build "42". Without a release the kind is none and the build text keeps its default.
  FeedAppUpdate out;
  out.kind = update.release ? FeedAppUpdate::Kind::available : FeedAppUpdate::Kind::none;
  if (update.release) out.build = std::to_string(update.release->build);
  out.required = update.required;
  return out;
}

// An absent time stays absent instead of turning into the epoch, so the report can tell "unknown"
// from a real date. The cast changes at most the tick unit, not the clock.
std::optional<ReportTime> reportTime(const std::optional<CatalogTime>& t) {
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

// KARVO_REDUCE_MOTION decides when set ("0": animate); unset, the desktop's setting does.
std::optional<bool> reducedMotionRequested() {
  // There are three answers, not two: unset or empty gives nullopt, "0" gives false, and any other
  // text gives true, even "false" or "no". The constructor relies on the difference between
  // nullopt and false, because false also keeps the desktop's setting from being consulted.
  const QByteArray value = qgetenv("KARVO_REDUCE_MOTION");
  if (value.isEmpty()) return std::nullopt;
  return value != "0";
}

}  // namespace

// Start-up has two halves. The constructor builds, without waiting, what the first frame needs:
// preferences, router, shell state and translations. _start() then builds what depends on the
// secure storage. The fixture is read first because it decides which preferences store and clock
// are created, and later which engine. Passing the engine as QObject parent ties this object's
// life to it.
AppRuntime::AppRuntime(QQmlEngine& engine, toolkit::Messenger& messenger, Harness harness)
    : QObject(&engine),
      _engine(engine),
      _messenger(messenger),
      _messengerAlive(&messenger),
      _harness(std::move(harness)) {
  std::optional<Fixture> fixture;
  if (!_harness.fixtureFile.isEmpty()) {
    // A fixture that cannot be read is reported on stderr and start-up continues as if none had
    // been given. The mode flag is set after readFixture() has returned, so it never goes with a
    // half-read fixture.
    try {
      fixture = readFixture(_harness.fixtureFile);
      _fixtureMode = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "KARVO: %s\n", e.what());
    }
  }

  // The preferences are a small local file: read before the first frame so that the wordmark
  // screen already has the user's language.
  if (fixture) {
    _prefsStore = std::make_shared<MemoryPrefsStore>(fixture->prefsJson);
  } else {
    _prefsStore = std::make_shared<SharedPreferencesPrefsStore>();
  }
  _prefs = std::make_unique<UserPrefsNotifier>(readInitialUserPrefs(*_prefsStore), _prefsStore);
  _journal = std::make_unique<EventJournal>();
  if (fixture && fixture->clock) {
    _scheduler = std::make_unique<FixedClockScheduler>(*fixture->clock);
  } else {
    _scheduler = std::make_unique<SystemScheduler>();
  }
  _startup = std::make_unique<StartupNotifier>();
  _entry = std::make_unique<EntryNotifier>();
  _subscription = std::make_unique<SubscriptionState>();
  _router = std::make_unique<Router>(nullptr);
  _router->setTrace(_harness.trace);
  _shell = std::make_unique<ShellState>(*_prefs, *_startup, *_entry);
  const std::optional<bool> reduceMotion = reducedMotionRequested();
  // Either source can ask for reduced motion. With the variable at "1" motion is reduced whatever
  // the fixture says; with "0" and a fixture whose motion is off it is still reduced; with the
  // variable unset and no fixture this sets false until the desktop's answer replaces it.
  _shell->setReducedMotion(reduceMotion.value_or(false) || (fixture && !fixture->motion));
  if (!reduceMotion && !fixture) {
    // The desktop is asked when neither the variable nor a fixture has decided. Asking in the
    // other cases would let its answer overwrite the value set just above.
    readDesktopReducedMotion(this, [this](bool reduce) { _shell->setReducedMotion(reduce); });
  }
  _translations = std::make_unique<Translations>(&_engine);
  _closeGuard = std::make_unique<CloseGuard>(nullptr);
  // The tray icon never delays the first frame: it comes once that frame is out. The view that
  // owns the QML engine is the application's window (tests that make the engine alone get none).
  if (auto* window = qobject_cast<QQuickWindow*>(_engine.parent())) {
    // The slot has to disconnect itself, but its connection handle exists only after connect() has
    // returned. The shared pointer gives the lambda a place where the handle will be by the time
    // it runs. The queued connection matters as well: with Qt's threaded render loop frameSwapped
    // comes from the render thread, and the tray must be made on this object's thread.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(
        window, &QQuickWindow::frameSwapped, this,
        [this, window, once] {
          disconnect(*once);
          _startTray(window);
        },
        Qt::QueuedConnection);
  }
  _shell->setLanguageApplier([this](const QString& code) { _translations->apply(code); });

  // A QBindable is a handle to the property and not a copy of its value. Reading through it inside
  // a binding is what registers the dependency, so the router's conditions below are recomputed
  // when consent, the subscription phase or the entry phase changes, with no signal to connect.
  QBindable<UserPrefs> prefs = _prefs->bindableValue();
  _router->bindableConsent().setBinding([prefs] { return prefs.value().dataConsent(); });
  QBindable<QString> phase = _subscription->bindablePhase();
  _router->bindableSubscriptionEmpty().setBinding(
      [phase] { return phase.value() == QStringLiteral("empty"); });
  QBindable<EntryNotifier::Phase> entryPhase = _entry->bindablePhase();
  _router->bindableEntryGrowing().setBinding(
      [entryPhase] { return entryPhase.value() == EntryNotifier::Growing; });
  // The server list follows the subscription by itself, whether the locations come from a restored
  // subscription or from a fixture's snapshot presented later in _start().
  _shell->servers()->bindableLocations().setBinding(
      [this] { return _subscription->bindableLocations().value(); });

  connect(_shell->changeKey(), &ChangeKeyFlow::succeeded, this,
          [this] { _router->go(QStringLiteral("/key")); });

  if (fixture) {
    _fixtureItems = std::make_shared<InMemorySecureItems>();
    // Each operation named by the fixture is made to fail before the store is built on these
    // items, so even the first access in _start(), the device id, can meet the failure.
    for (const std::string& op : fixture->storeFailures) {
      _fixtureItems->failOperation(op, "refused by the fixture");
    }
    if (fixture->startup) _startup->advanceTo(*fixture->startup);
    _shell->servers()->bindableAutoExitId().setValue(fixture->autoExit);
    _shell->setHarnessOverlay(fixture->open);
    _shell->setHarnessLoadingFloor(fixture->loadingFloor);
    // These values belong to services that do not exist yet. They are parked in members because
    // _start() creates the services after it has waited for the storage, when the local fixture is
    // long gone.
    _fixtureSnapshot = fixture->subscription;
    _fixtureStoreDelayMs = fixture->storeDelayMs;
    _fixtureTunnel = fixture->tunnel;
    _fixtureOnline = fixture->online;
    _fixtureUpdate = fixture->update;
  }

  loadBundledFonts();
  if (!_harness.settledScreenshot.isEmpty())
    captureWhenSettled(*_router, _harness.settledScreenshot);

  // A QCoro task starts at once, so _start() runs up to its first real wait inside this
  // constructor and goes on from the event loop afterwards. Nobody awaits the result, so an
  // exception that leaves it ends the start-up at that point and is logged here.
  _start().then([] {},
                [](const std::exception& e) {
                  qDebug().noquote() << "startup: " + QString::fromUtf8(e.what());
                });
}

AppRuntime::~AppRuntime() {
  // The window ends the messenger before its QML engine (and so this object): the listener went
  // with it, and the channel must not unregister with a messenger that is gone.
  // The same holds for the engine's channels. The controller goes first either way.
  _home.reset();
  // The screens hold bindables of the controller and callbacks with raw pointers to the
  // controller, the provider and the monitor. They must be gone before anything they point at is
  // destroyed.
  _keyScreen.reset();
  _reportScreen.reset();
  // release() gives the object up without running its destructor, which would call into a
  // messenger that no longer exists. The memory is left to the end of the process. With a live
  // messenger the reset() below destroys it normally.
  if (!_messengerAlive) (void)_remote.release();
  _remote.reset();
  // The cells bound to the supervisors let go of them first.
  _watchdogGaveUp.setValue(false);
  // setValue() on a property also removes its binding. Without these two calls the cells would
  // still be bound to the supervisors' properties when the supervisors are destroyed a few lines
  // down. The notifier goes before them because it was built on a reference to them.
  _shell->servers()->bindableAutoExitId().setValue(QString());
  _desktopNotifier.reset();
  _supervisors.reset();
  _controller.reset();
  if (!_messengerAlive) {
    (void)_links.release();
    (void)_tunnelEngine.release();
  }
}

// Null until _start() has the device id and the controller secret from the storage, so callers
// that run early must check it.
NetworkMonitor* AppRuntime::networkMonitor() const {
  return _monitor.get();
}

// The order is: storage, device id and secret, network monitor, provider, restore, tunnel
// services, update flow, screens, then servicesReady. Each step uses what the earlier ones made.
// The object may be destroyed during a wait, so results of the storage calls go to locals first
// and reach the members after `self` has been checked.
QCoro::Task<> AppRuntime::_start() {
  // The secure storage: the keychain, or memory for a fixture.
  if (_fixtureItems && _fixtureStoreDelayMs > 0) {
    // The delay wraps the same in-memory items, so the failures set up in the constructor still
    // apply, merely later. It makes a slow secret service reproducible.
    _store = std::make_shared<SecureSubscriptionStore>(std::make_shared<DelayedSecureItems>(
        _fixtureItems, std::chrono::milliseconds(_fixtureStoreDelayMs)));
  } else if (_fixtureItems) {
    _store = std::make_shared<SecureSubscriptionStore>(_fixtureItems);
  } else {
    _store = std::make_shared<SecureSubscriptionStore>();
  }
  // The window may be closed while the Secret Service is still answering: the store stays alive
  // with this coroutine, and nothing of this object is touched once it is gone.
  const QPointer<AppRuntime> self(this);
  const std::shared_ptr<SubscriptionStore> store = _store;
  auto deviceIdTask = ensureDeviceId(*store);
  std::string deviceId = co_await deviceIdTask;
  if (!self) co_return;
  _deviceId = std::move(deviceId);
  auto secretTask = ensureClashSecret(*store);
  std::string secret = co_await secretTask;
  if (!self) co_return;
  _clashSecret = std::move(secret);

  if (_fixtureOnline) {
    _monitor = std::make_unique<ConnectivityNetworkMonitor>(
        std::make_shared<FixedConnectivity>(*_fixtureOnline));
  } else {
    _monitor = std::make_unique<ConnectivityNetworkMonitor>();
  }

  const DeviceIdentity identity{.hwid = _deviceId, .deviceOs = "macos"};
  _client = std::make_shared<ManifestClient>(catalogKeys(), identity, *_journal);
  SubscriptionProvider::Options options;
  options.manifestBases = deep_link::defaultManifestBases();
  if (_fixtureMode) options.refreshInterval = std::chrono::milliseconds(0);
  _provider = std::make_unique<SubscriptionProvider>(_store, _client, options);

  _subscription->supplyStoreProvider(_store);
  _subscription->supplyServiceProvider(*_provider);
  // The callback is kept by the shell's flow and may be called after the provider has ended. The
  // QPointer turns null then, and the caller gets an exception it can show instead of a call
  // through a dead pointer.
  _shell->changeKey()->setForget([provider = QPointer<SubscriptionProvider>(_provider.get())] {
    if (!provider) throw std::logic_error("the subscription service has ended");
    return provider->forget();
  });

  if (!_fixtureMode) {
    try {
      auto restoring = _provider->restore();
      co_await restoring;
    } catch (const std::exception& e) {
      qDebug().noquote() << "subscription: restore failed: " + QString::fromUtf8(e.what());
    }
    // The check stands after the try block so that it covers both outcomes, since the wait may
    // have outlived this object whether restore() succeeded or threw. A failed restore is logged
    // and does not stop the start-up.
    if (!self) co_return;
  }

  // A fixture's subscription stands in for the restored one.
  if (_fixtureSnapshot) _subscription->present(*_fixtureSnapshot);

  // The order of these calls is fixed. The tunnel services make the controller, which the update
  // flow's exit action and the screens use, and the screens take a pointer to the update flow.
  // servicesReady comes last because the tray and newReportNotifier() expect all of it to be
  // there.
  _createTunnelServices();
  _createUpdateFlow();
  _createScreens();
  emit servicesReady();

  // Start-up is shown on the loading screen when a subscription is stored.
  const bool stored = _subscription->phase() != QStringLiteral("empty");
  // Set before `started` turns true, so that the router has the answer when it begins to act. A
  // stored subscription in phase "ready" with start-up still running gives true; phase "empty"
  // gives false, and so does a fixture that has already advanced start-up to Ready.
  _router->bindableLoadingPending().setValue(stored && _startup->phase() != StartupNotifier::Ready);
  _router->bindableStarted().setValue(true);
  if (!_harness.route.isEmpty()) _router->go(_harness.route);

  // Not awaited, so a slow answer to the launch link question does not hold back the connectivity
  // check and the start-up steps below.
  _listenForLinks().then([] {},
                         [this](const std::exception& e) {
                           _journal->error(std::string("links: ") + e.what());
                           qDebug().noquote() << "links: " + QString::fromUtf8(e.what());
                         });

  if (!_fixtureMode) {
    // The first connectivity result is in before the start-up steps run, so the refresh and a
    // possible reconnect do not begin with an unknown network state.
    auto firstCheck = _monitor->check();
    (void)co_await firstCheck;
    if (!self) co_return;
    // This is started but not awaited. The journal feed and the supervisors come up right after it
    // reaches its first wait, and so already watch while the remaining steps run.
    _startup->run(_startupServices())
        .then([] {},
              [this](const std::exception& e) {
                _journal->error(std::string("startup: ") + e.what());
              });
    _keepBackgroundServicesAlive();
  } else {
    if (_fixtureOnline) {
      auto firstCheck = _monitor->check();
      (void)co_await firstCheck;
    }
    // The fixture's tunnel status reaches the controller's derived state.
    auto probe = _controller->refresh();
    co_await probe;
    _startJournalFeed();
  }
}

// Builds the engine first and then the controller over it. The controller gets raw pointers to the
// engine, monitor, preferences, journal and scheduler, which this object owns and must keep alive
// for as long as the controller. That is why the destructor resets the controller before it lets
// go of the engine.
void AppRuntime::_createTunnelServices() {
  if (_fixtureMode) {
    // A stand-in engine: it reports the fixture's status and answers every call at once.
    auto fake = std::make_unique<FakeTunnelEngine>();
    // A connect in a fixture run plays these two states in turn. Their times come from the
    // scheduler, so a fixture with a fixed clock shows the same session start in every run.
    TunnelStatus connecting{TunnelState::connecting, std::nullopt, _scheduler->now().toLocalTime()};
    TunnelStatus connected{TunnelState::connected, std::nullopt, _scheduler->now().toLocalTime()};
    fake->startPublishes = {connecting, connected};
    // Published before the controller exists, so the controller cannot have seen it happen.
    // _start() calls refresh() at its end to fetch this status.
    if (_fixtureTunnel) fake->publish(*_fixtureTunnel);
    _tunnelEngine = std::move(fake);
  } else {
    _tunnelEngine = std::make_unique<engine::PlatformTunnelEngine>(_messenger.app(), _clashSecret);
  }

  TunnelControllerParts parts;
  parts.engine = _tunnelEngine.get();
  parts.network = _monitor.get();
  parts.prefs = _prefs.get();
  parts.journal = _journal.get();
  parts.scheduler = _scheduler.get();
  parts.clashApiSecret = _clashSecret;
  if (_fixtureMode) {
    // The snapshot is copied into the callback, and the two lookups below answer with nothing. A
    // fixture's connect thus depends on no server, name lookup or provider state.
    parts.manifest = [snapshot = _fixtureSnapshot]() -> std::optional<AppManifest> {
      return snapshot ? snapshot->manifest : std::nullopt;
    };
    parts.nat64Discovery = []() -> QCoro::Task<std::optional<Nat64Prefix>> {
      co_return std::nullopt;
    };
    parts.catalogAddresses = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
  } else {
    parts.manifest = [provider = _provider.get()] { return provider->currentSnapshot().manifest; };
    parts.nat64Discovery = [] { return discoverNat64Prefix(); };
    parts.catalogAddresses = [] { return resolveCatalogAddresses(); };
  }
  _controller = std::make_unique<TunnelController>(std::move(parts));
  // A block held with the tunnel down counts too: quitting without a word would leave the
  // internet blocked with nobody to bring the VPN back.
  _closeGuard->setTunnelRunning([controller = _controller.get()] {
    const TunnelState state = controller->tunnelState().state;
    return state == TunnelState::connecting || state == TunnelState::connected ||
           state == TunnelState::reconnecting || controller->blocking();
  });
  _closeGuard->setDisconnect([controller = _controller.get()] { return controller->disconnect(); });
  // Null in a fixture run, so such a run neither leaves nor consumes a mark meant for a real one.
  // The exit action and the start-up services test the pointer before using it.
  _reconnectMarker = _fixtureMode ? nullptr : std::make_unique<ReconnectMarker>();
}

void AppRuntime::_startTray(QWindow* window) {
  auto tray = std::make_unique<tray::TrayIcon>(QDBusConnection::sessionBus());
  // The icon stays a local until start() has succeeded, so a non-null _tray means a running tray.
  // _followTunnelInTray() relies on that.
  if (!tray->start()) return;  // no session bus: no tray, nothing else changes
  _tray = std::move(tray);
  QPointer<QWindow> shown(window);
  connect(_tray.get(), &tray::TrayIcon::showRequested, this, [shown] {
    if (!shown) return;
    shown->show();
    shown->raise();
    shown->requestActivate();
  });
  // Quitting from the tray takes the tunnel down first, as the close question's "disconnect".
  connect(_tray.get(), &tray::TrayIcon::quitRequested, _closeGuard.get(),
          &CloseGuard::disconnectAndQuit);
  connect(_tray.get(), &tray::TrayIcon::connectRequested, this,
          [this] { QCoro::Task<> command = _trayCommand(true); });
  connect(_tray.get(), &tray::TrayIcon::disconnectRequested, this,
          [this] { QCoro::Task<> command = _trayCommand(false); });
  // The first frame and the tunnel services can be ready in either order. Whichever comes second
  // connects the tray to the controller; the single-shot connection keeps a second servicesReady
  // from connecting it twice.
  if (servicesAreReady()) {
    _followTunnelInTray();
  } else {
    connect(this, &AppRuntime::servicesReady, this, &AppRuntime::_followTunnelInTray,
            Qt::SingleShotConnection);
  }
}

// The current state is set by hand first, because the signal reports later changes and the tunnel
// may already be up. The tray is the context object of the connection, so the connection ends with
// it.
void AppRuntime::_followTunnelInTray() {
  if (!_tray || !_controller) return;
  _tray->setTunnelState(_controller->tunnelState().state);
  connect(_controller.get(), &TunnelController::tunnelStateChanged, _tray.get(),
          [this] { _tray->setTunnelState(_controller->tunnelState().state); });
}

// The tray's signal handlers drop the task without awaiting it, so no caller could receive an
// exception. It is caught and logged here, and the tray keeps showing whatever state the
// controller reports.
QCoro::Task<> AppRuntime::_trayCommand(bool connect) {
  if (!_controller) co_return;  // the tunnel's services are not up yet
  try {
    if (connect) {
      auto connecting = _controller->connect();
      co_await connecting;
    } else {
      auto disconnecting = _controller->disconnect();
      co_await disconnecting;
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "tray: " + QString::fromUtf8(connect ? "connect" : "disconnect") +
                              " failed: " + QString::fromUtf8(e.what());
  }
}

void AppRuntime::_createUpdateFlow() {
  UpdateFlowSetup setup;
  setup.exitAction = [this] {
    // The daemon keeps the tunnel running while the new version starts; the mark tells the new
    // version to take it over (or bring it back) once.
    const TunnelState state = _controller->tunnelState().state;
    // The state is read at the moment of exit, not when the flow is set up. An update installed
    // while connected or reconnecting leaves the mark; one installed while disconnected or still
    // connecting does not, and the new version then starts without a tunnel of its own accord.
    if (_reconnectMarker &&
        (state == TunnelState::connected || state == TunnelState::reconnecting)) {
      _reconnectMarker->set();
    }
    QCoreApplication::exit(0);
  };
  // The fixture branch ends here, without HTTP client, installer or report client. This is why
  // _sendReport() has to cope with a null _diagClient.
  if (_fixtureMode) {
    _updateFlow = std::make_unique<UpdateFlowNotifier>(std::move(setup));
    if (_fixtureUpdate) _updateFlow->present(*_fixtureUpdate);
    return;
  }
  _http = std::make_shared<HttpsClient>();
  _releaseTransport = std::make_unique<HttpsReleaseTransport>(*_http);
  // Empty when the program does not run from an installed bundle. The installer is still created,
  // but the clean-up step is set only when there is a bundle to clean up.
  const std::optional<std::filesystem::path> bundle = LinuxUpdateInstaller::runningBundle();
  _installer =
      std::make_unique<LinuxUpdateInstaller>(bundle, std::make_unique<LinuxInstallTools>());
  if (bundle) setup.cleanUp = [bundle = *bundle] { LinuxUpdateInstaller::cleanUp(bundle); };
  setup.transport = _releaseTransport.get();
  setup.installer = _installer.get();
  setup.folder = defaultUpdateFolder();
  setup.hasReleaseDocument = [provider = _provider.get()] {
    const std::optional<AppManifest>& manifest = provider->currentSnapshot().manifest;
    return manifest && manifest->app().release.has_value();
  };
  _updateFlow = std::make_unique<UpdateFlowNotifier>(std::move(setup));
  // The offered update follows the manifest: every published snapshot derives it again (the
  // flow ignores the same build offered twice).
  auto derive = [this](const SubscriptionSnapshot& snapshot) {
    // One derivation feeds three readers: the home screen's "update required" cell, the update
    // flow and the journal feed. An update counts as required only if there is also a release to
    // install. _feed is still null on the first call, and _startJournalFeed() later passes the
    // same value as its starting point.
    const AppUpdate update = offeredUpdate(snapshot.manifest);
    _updateRequired = update.release.has_value() && update.required;
    _updateFlow->build(update);
    if (_feed) _feed->appUpdateChanged(feedUpdate(update));
  };
  connect(_provider.get(), &SubscriptionProvider::snapshotPublished, _updateFlow.get(), derive);
  // The signal announces snapshots published from now on, while restore() has already run by this
  // point. This call covers the snapshot that is there already.
  derive(_provider->currentSnapshot());

  DiagClient::Options diagOptions;
  diagOptions.manifestBases = deep_link::defaultManifestBases();
  _diagClient = std::make_unique<DiagClient>(
      _http, DeviceIdentity{.hwid = _deviceId, .deviceOs = "macos"}, diagOptions);
}

// Gives the start-up sequence its steps as callbacks, so it does not depend on the provider or the
// controller directly. They capture this object and are called later, so they read the state of
// that moment. take() consumes the mark, which limits the automatic reconnect to one start.
StartupServices AppRuntime::_startupServices() {
  StartupServices services;
  services.subscriptionEmpty = [this] {
    return _provider->currentSnapshot().phase == SubscriptionPhase::empty;
  };
  services.refresh = [this] { return _provider->refresh(); };
  services.probeEngine = [this] { return _controller->refresh(); };
  services.takeReconnectMarker = [this] { return _reconnectMarker && _reconnectMarker->take(); };
  services.connectTunnel = [this] { return _reconnectAfterUpdate(); };
  return services;
}

QCoro::Task<> AppRuntime::_reconnectAfterUpdate() {
  // The tunnel usually outlived the old version (the daemon runs it): then the probe already
  // shows it and starting it again would only interrupt it.
  const TunnelState state = _controller->tunnelState().state;
  if (state == TunnelState::connected || state == TunnelState::connecting ||
      state == TunnelState::reconnecting) {
    co_return;
  }
  auto connecting = _controller->connect();
  co_await connecting;
}

// Returns null while the services are not ready. Otherwise the caller owns the result: through the
// QObject parent if `owner` is given, or directly if it is null, as in _createScreens(), which
// wraps it in a unique_ptr. The steps point back to this object, which must outlive the notifier.
DiagReportNotifier* AppRuntime::newReportNotifier(QObject* owner) {
  if (!servicesAreReady()) return nullptr;
  DiagReportNotifier::Steps steps;
  steps.readManifestUrl = [this] { return _readManifestUrl(); };
  steps.collect = [this](QString comment, QString url) {
    return _collectReport(std::move(comment), std::move(url));
  };
  steps.send = [this](QString url, std::string body) {
    return _sendReport(std::move(url), std::move(body));
  };
  return new DiagReportNotifier(std::move(steps), owner);
}

QCoro::Task<std::optional<QString>> AppRuntime::_readManifestUrl() {
  auto read = _store->readManifestUrl();
  const std::optional<std::string> url = co_await read;
  if (!url) co_return std::nullopt;
  co_return QString::fromStdString(*url);
}

// The collector is a local of this coroutine and so lives until the co_await has finished.
// Returning the task of collect() directly would destroy the collector while it is still
// collecting.
QCoro::Task<DiagReport> AppRuntime::_collectReport(QString comment, QString url) {
  const DiagReportCollector collector(_reportSources());
  auto collecting = collector.collect(std::move(comment), std::move(url));
  co_return co_await collecting;
}

QCoro::Task<DiagResult> AppRuntime::_sendReport(QString url, std::string body) {
  // Without a report client, as in a fixture run, the send ends in an ordinary refusal. The report
  // screen then goes through its normal failure path and nothing leaves the machine.
  if (!_diagClient) {
    co_return DiagRefused{DiagRefusal::unknownKey, std::nullopt, std::nullopt};
  }
  auto sending = _diagClient->send(std::move(url), std::move(body));
  co_return co_await sending;
}

uint16_t AppRuntime::_clashPort() const {
  const auto* platform = dynamic_cast<const engine::PlatformTunnelEngine*>(_tunnelEngine.get());
  if (platform && platform->clashApi() && platform->clashApi()->port > 0) {
    return static_cast<uint16_t>(platform->clashApi()->port);
  }
  return 9090;
}

QCoro::Task<std::optional<std::string>> AppRuntime::_autoLeaf() {
  ClashExitsProbeSettings settings;
  settings.port = _clashPort();
  settings.secret = _clashSecret;
  // The probe stays in this coroutine's frame until the answer is in, for the same reason as the
  // collector in _collectReport().
  const ClashExitsProbe probe(*_scheduler, std::move(settings));
  auto asking = probe.currentLeaf("auto");
  co_return co_await asking;
}

// Most sources are callbacks that read the live objects when the collector asks, so a report shows
// the state at that time and not at the time this was built. They hold raw pointers to this object
// and its members, which must stay alive until the report is collected.
DiagSources AppRuntime::_reportSources() {
  DiagSources sources;
  sources.app = [] {
    const DeviceInfo info = deviceInfo();
    return DiagApp{std::string(settings::appVersion), static_cast<int>(settings::appBuild),
                   info.platform.toStdString(), info.osVersion.toStdString(),
                   info.model.toStdString()};
  };
  sources.network = [this] {
    const QString type = _monitor->networkType();
    // Two network types go into the report by name. Any other value, "ethernet" for example, is
    // reported as "other".
    const bool named = type == QStringLiteral("wifi") || type == QStringLiteral("mobile");
    return DiagNetwork{named ? type.toStdString() : "other", ""};
  };
  sources.state = [this] {
    DiagState state;
    state.tunnel = std::string(tunnelStateName(_controller->tunnelState().state));
    const UserPrefs prefs = _prefs->value();
    state.location = prefs.location();
    state.ruDirect = prefs.ruDirect();
    // The supervisors exist only outside fixture mode and only after
    // _keepBackgroundServicesAlive() has run. Before that the two watchdog fields keep their
    // defaults.
    if (_supervisors) {
      state.watchdogLastOutcome = _supervisors->lastOutcome().toStdString();
      if (const auto until = _supervisors->coolingDownUntil()) {
        state.coolingDownUntil = ReportTime(std::chrono::milliseconds(until->toMSecsSinceEpoch()));
      }
    }
    const SubscriptionProvider& p = *_provider;
    if (p.acceptedVersion()) state.catalog.sequence = p.acceptedVersion()->catalogSequence;
    state.catalog.fetchedAt = reportTime(p.fetchedAt());
    state.catalog.issuedAt = reportTime(p.issuedAt());
    state.catalog.expiresAt = reportTime(p.expiresAt());
    if (const auto freshness = p.freshness()) {
      state.catalog.freshness = std::string(catalogFreshnessName(freshness->freshness));
      state.catalog.clockUnknown = freshness->clockUnknown;
    }
    return state;
  };
  sources.singboxProfile = [this]() -> nlohmann::ordered_json {
    const std::optional<AppManifest>& manifest = _provider->currentSnapshot().manifest;
    // A null pointer becomes a JSON null, so the report states that there is no profile instead of
    // carrying an empty object.
    if (!manifest) return nullptr;
    return manifest->profile().singbox;
  };
  sources.fixedKeepHosts = catalogHosts();
  sources.controllerSecret = [this] { return _clashSecret; };
  sources.journal = _journal.get();
  sources.deviceId = [this] { return _store->readDeviceId(); };
  useEngineForReport(sources, *_tunnelEngine);
  sources.coreVersion = [this] {
    return coreVersion(CoreVersionQuery{_clashPort(), _clashSecret, std::chrono::seconds(3)});
  };
  sources.autoLeaf = [this] { return _autoLeaf(); };
  return sources;
}

QCoro::Task<> AppRuntime::_listenForLinks() {
  auto go = [this](const QString& path) { _router->go(path); };
  _links = std::make_unique<toolkit::EventChannel>(_messenger.app(), "karvo/deep_link/events");
  // The launch link first, then every later one.
  const toolkit::MethodChannel launch(_messenger.app(), "karvo/deep_link");
  const toolkit::MethodResult first = co_await launch.invoke("getInitialLink");
  // An error answer or a value that is not a string means the program was not started by a link,
  // and nothing is opened. Later links are listened for either way.
  if (const auto* value = std::get_if<toolkit::Value>(&first); value && value->isString()) {
    _shell->openImport(QString::fromStdString(value->asString()), go);
  }
  _links->listen({.onEvent = [this, go](const toolkit::Value& link) {
    if (link.isString()) _shell->openImport(QString::fromStdString(link.asString()), go);
  }});
}

void AppRuntime::_startJournalFeed() {
  _feed = std::make_unique<JournalFeed>(*_journal);
  // The values of this moment are the starting point; only the snapshot is written at once.
  _feed->start(_provider->currentSnapshot(), feedStatus(_controller->tunnelState()),
               _monitor->onlineNow(),
               feedUpdate(offeredUpdate(_provider->currentSnapshot().manifest)),
               std::string(updatePhaseName(_updateFlow->flow().phase)));
  // The feed is the receiver of all four connections, so they end when it is destroyed. They are
  // made after start(), so the feed has its starting values before a change can reach it.
  connect(_provider.get(), &SubscriptionProvider::snapshotPublished, _feed.get(),
          &JournalFeed::snapshotChanged);
  connect(_monitor.get(), &NetworkMonitor::onlineChanged, _feed.get(),
          &JournalFeed::connectivityChanged);
  connect(_controller.get(), &TunnelController::tunnelStateChanged, _feed.get(),
          [this] { _feed->tunnelStatusChanged(feedStatus(_controller->tunnelState())); });
  connect(_updateFlow.get(), &UpdateFlowNotifier::flowChanged, _feed.get(), [this] {
    _feed->updatePhaseChanged(std::string(updatePhaseName(_updateFlow->flow().phase)));
  });
}

void AppRuntime::_createScreens() {
  auto go = [router = _router.get()](const QString& path) { router->go(path); };
  auto openUrl = [](const QUrl& url) {
    if (!url.isEmpty()) QDesktopServices::openUrl(url);
  };
  // These settings are passed with pointer and size, so the conversion does not depend on a
  // terminating zero.
  const QString supportHandle =
      QString::fromUtf8(settings::supportHandle.data(), qsizetype(settings::supportHandle.size()));
  const QUrl supportChat(QString::fromUtf8(settings::supportChatUrl.data(),
                                           qsizetype(settings::supportChatUrl.size())));
  // The callbacks below copy these raw pointers. That holds because the destructor resets the
  // screens before the controller, while the provider outlives the destructor's body.
  TunnelController* controller = _controller.get();
  SubscriptionProvider* provider = _provider.get();

  // The server sheet shows the stored location and applies a choice through the controller.
  QBindable<UserPrefs> prefs = _prefs->bindableValue();
  _shell->servers()->bindableSelectedTag().setBinding(
      [prefs] { return QString::fromStdString(prefs.value().location()); });
  _shell->setSelectLocation([controller](QString tag) -> QCoro::Task<> {
    auto select = controller->selectLocation(tag.toStdString());
    co_await select;
  });

  HomeParts home;
  home.language = _shell->bindableLanguage();
  home.tunnelState = controller->bindableTunnelState();
  home.connectFailure = controller->bindableConnectFailure();
  home.attemptInFlight = controller->bindableAttemptInFlight();
  home.connect = [controller] { return controller->connect(); };
  home.cancel = [controller] { return controller->cancel(); };
  home.disconnect = [controller] { return controller->disconnect(); };
  home.sessionElapsed = [controller] { return controller->sessionClock().elapsed(); };
  home.subscription = _subscription.get();
  home.restore = [provider] { return provider->restore(); };
  home.refresh = [provider] { return provider->refresh(); };
  home.online = _monitor->bindableOnlineNow();
  home.checkNetwork = [monitor = _monitor.get()] { return monitor->check(); };
  // The address of the cell is passed, not its value. The same goes for _watchdogGaveUp, which
  // gets its binding to the supervisors later, in _keepBackgroundServicesAlive(); the home screen
  // sees the change without being told.
  home.updateRequired = &_updateRequired;
  home.update = _updateFlow.get();
  home.watchdogGaveUp = &_watchdogGaveUp;
  home.blocking = controller->bindableBlocking();
  home.servers = _shell->servers();
  home.entry = _entry.get();
  home.startup = _startup.get();
  home.openUrl = openUrl;
  home.supportHandle = supportHandle;
  home.supportChatUrl = supportChat;
  // Without a window (tests that make the engine alone) the screen counts as always seen.
  if (auto* window = qobject_cast<QWindow*>(_engine.parent())) {
    _presence = std::make_unique<WindowPresence>(window);
    home.windowShown = _presence->bindableShown();
  }
  _home = std::make_unique<HomeState>(std::move(home));

  KeyParts key;
  key.language = _shell->bindableLanguage();
  key.subscriptionPhase = _subscription->bindablePhase();
  key.urlsForKey = [](const QString& text) { return deep_link::manifestUrlsForKey(text); };
  key.import = [provider](QStringList urls) {
    return provider->importManifestUrls(std::move(urls));
  };
  key.shell = _shell.get();
  key.entry = _entry.get();
  key.go = go;
  key.supportHandle = supportHandle;
  key.openUrl = openUrl;
  key.supportChatUrl = supportChat;
  key.termsUrl =
      QUrl(QString::fromUtf8(settings::termsUrl.data(), qsizetype(settings::termsUrl.size())));
  _keyScreen = std::make_unique<KeyScreenState>(std::move(key));

  ReportParts report;
  report.language = _shell->bindableLanguage();
  report.online = _monitor->bindableOnlineNow();
  report.go = go;
  // Each call makes a fresh notifier with no QObject parent, so the unique_ptr is its single
  // owner.
  report.newSending = [this] {
    return std::unique_ptr<DiagReportNotifier>(newReportNotifier(nullptr));
  };
  _reportScreen = std::make_unique<ReportScreenState>(std::move(report));
}

void AppRuntime::_keepBackgroundServicesAlive() {
  // Kept for the whole run whether or not a screen shows them.
  _startJournalFeed();
  (void)_subscription->legacyRecheckProvider(*_monitor);

  // ---- Supervisors ----------------------------------------------------------------------------
  // The tunnel watchdog, the tunnel-down alert and the automatic return start here, over
  // controller(), networkMonitor(), scheduler(), journal() and prefs(), and are kept as members
  // of this object for the life of the process. The remote control of the command-line tool
  // joins them (it drives controller()).
  // ---------------------------------------------------------------------------------------------
  RemoteControlParts remote;
  remote.messenger = &_messenger.app();
  remote.controller = _controller.get();
  remote.manifest =
      [provider = QPointer<SubscriptionProvider>(_provider.get())]() -> std::optional<AppManifest> {
    if (!provider) return std::nullopt;
    return provider->currentSnapshot().manifest;
  };
  _remote = std::make_unique<RemoteControl>(std::move(remote));

  _foreground = std::make_unique<ApplicationForegroundSignal>();
  SupervisorParts supervision;
  supervision.controller = _controller.get();
  supervision.provider = _provider.get();
  supervision.network = _monitor.get();
  supervision.prefs = _prefs.get();
  supervision.journal = _journal.get();
  supervision.scheduler = _scheduler.get();
  supervision.foreground = _foreground.get();
  supervision.clashApiSecret = _clashSecret;
  // Passed as a function because the engine may report its API port after the supervisors have
  // been built. A number taken now could be the fallback.
  supervision.clashApiPortSource = [this] { return _clashPort(); };
  _supervisors = std::make_unique<Supervisors>(std::move(supervision));
  _desktopNotifier = std::make_unique<DesktopNotifier>(*_supervisors);
  Supervisors* supervisors = _supervisors.get();
  // These bindings read the supervisors for as long as they stand, so the destructor has to remove
  // them first. The second one replaces the value the constructor may have set; a fixture run
  // never gets here and keeps the fixture's automatic exit.
  _watchdogGaveUp.setBinding(
      [supervisors] { return supervisors->bindableWatchdogGaveUp().value(); });
  _shell->servers()->bindableAutoExitId().setBinding(
      [supervisors] { return supervisors->bindableAutoExitLocation().value(); });
  // Comes last, so that the desktop notifier and both bindings are in place before the supervisors
  // can report anything.
  _supervisors->start();
}

}  // namespace karvo
