// Application start-up.
#include "app_runtime.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlEngine>
#include <cstdio>
#include <exception>

#include "config/catalog_keys.h"
#include "device/device_id.h"
#include "device/device_identity.h"
#include "event_channel.h"
#include "harness/fixture.h"
#include "harness/settled_capture.h"
#include "manifest/manifest_client.h"
#include "messenger.h"
#include "method_channel.h"
#include "network/network_monitor.h"
#include "prefs/prefs_store.h"
#include "prefs/user_prefs_notifier.h"
#include "subscription/deep_link.h"
#include "subscription/in_memory_secure_items.h"
#include "subscription/subscription_provider.h"
#include "subscription/subscription_store.h"

namespace karvo {

namespace {

// A fixture's preferences live in memory: a development run never touches the user's profile.
class MemoryPrefsStore final : public PrefsStore {
 public:
  explicit MemoryPrefsStore(std::optional<std::string> text) : _text(std::move(text)) {}
  std::optional<std::string> read() override { return _text; }
  void write(const std::string& text) override { _text = text; }

 private:
  std::optional<std::string> _text;
};

// The fonts every screen uses, from the resources, so that text looks the same on every machine.
void loadBundledFonts() {
  const QDir fonts(QStringLiteral(":/assets/fonts"));
  for (const QString& name : fonts.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf")})) {
    if (QFontDatabase::addApplicationFont(fonts.filePath(name)) < 0) {
      qWarning().noquote() << "fonts: cannot load" << name;
    }
  }
}

bool reducedMotionRequested() {
  const QByteArray value = qgetenv("KARVO_REDUCE_MOTION");
  return !value.isEmpty() && value != "0";
}

}  // namespace

AppRuntime::AppRuntime(QQmlEngine& engine, toolkit::Messenger& messenger, Harness harness)
    : QObject(&engine),
      _engine(engine),
      _messenger(messenger),
      _messengerAlive(&messenger),
      _harness(std::move(harness)) {
  std::optional<Fixture> fixture;
  if (!_harness.fixtureFile.isEmpty()) {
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
  _startup = std::make_unique<StartupNotifier>();
  _entry = std::make_unique<EntryNotifier>();
  _subscription = std::make_unique<SubscriptionState>();
  _router = std::make_unique<Router>(nullptr);
  _router->setTrace(_harness.trace);
  _shell = std::make_unique<ShellState>(*_prefs, *_startup, *_entry);
  _shell->setReducedMotion(reducedMotionRequested() || (fixture && !fixture->motion));
  _translations = std::make_unique<Translations>(&_engine);
  _shell->setLanguageApplier([this](const QString& code) { _translations->apply(code); });

  QBindable<UserPrefs> prefs = _prefs->bindableValue();
  _router->bindableConsent().setBinding([prefs] { return prefs.value().dataConsent(); });
  QBindable<QString> phase = _subscription->bindablePhase();
  _router->bindableSubscriptionEmpty().setBinding(
      [phase] { return phase.value() == QStringLiteral("empty"); });
  QBindable<EntryNotifier::Phase> entryPhase = _entry->bindablePhase();
  _router->bindableEntryGrowing().setBinding(
      [entryPhase] { return entryPhase.value() == EntryNotifier::Growing; });
  _shell->servers()->bindableLocations().setBinding(
      [this] { return _subscription->bindableLocations().value(); });

  connect(_shell->changeKey(), &ChangeKeyFlow::succeeded, this,
          [this] { _router->go(QStringLiteral("/key")); });

  if (fixture) {
    _fixtureItems = std::make_shared<InMemorySecureItems>();
    for (const std::string& op : fixture->storeFailures) {
      _fixtureItems->failOperation(op, "refused by the fixture");
    }
    if (fixture->startup) _startup->advanceTo(*fixture->startup);
    _shell->servers()->bindableAutoExitId().setValue(fixture->autoExit);
    _shell->setHarnessOverlay(fixture->open);
    _shell->setHarnessLoadingFloor(fixture->loadingFloor);
    _fixtureSnapshot = fixture->subscription;
  }

  loadBundledFonts();
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icons/karvo.svg")));
  if (!_harness.settledScreenshot.isEmpty()) captureWhenSettled(*_router, _harness.settledScreenshot);

  _start().then([] {}, [](const std::exception& e) {
    qDebug().noquote() << "startup: " + QString::fromUtf8(e.what());
  });

}

AppRuntime::~AppRuntime() {
  // The window ends the messenger before its QML engine (and so this object): the listener went
  // with it, and the channel must not unregister with a messenger that is gone.
  if (!_messengerAlive) (void)_links.release();
}

QCoro::Task<> AppRuntime::_start() {
  // The secure storage: the keychain, or memory for a fixture.
  if (_fixtureItems) {
    _store = std::make_shared<SecureSubscriptionStore>(_fixtureItems);
  } else {
    _store = std::make_shared<SecureSubscriptionStore>();
  }
  const std::string deviceId = co_await ensureDeviceId(*_store);

  _monitor = std::make_unique<ConnectivityNetworkMonitor>();
  _journal = std::make_unique<EventJournal>();

  const DeviceIdentity identity{.hwid = deviceId, .deviceOs = "macos"};
  _client = std::make_shared<ManifestClient>(catalogKeys(), identity, *_journal);
  SubscriptionProvider::Options options;
  options.manifestBases = deep_link::defaultManifestBases();
  if (_fixtureMode) options.refreshInterval = std::chrono::milliseconds(0);
  _provider = std::make_unique<SubscriptionProvider>(_store, _client, options);

  _subscription->supplyStoreProvider(_store);
  _subscription->supplyServiceProvider(*_provider);
  _shell->changeKey()->setForget([provider = QPointer<SubscriptionProvider>(_provider.get())] {
    if (!provider) throw std::logic_error("the subscription service has ended");
    return provider->forget();
  });

  if (!_fixtureMode) {
    try {
      co_await _provider->restore();
    } catch (const std::exception& e) {
      qDebug().noquote() << "subscription: restore failed: " + QString::fromUtf8(e.what());
    }
  }

  // A fixture's subscription stands in for the restored one.
  if (_fixtureSnapshot) _subscription->present(*_fixtureSnapshot);

  // Start-up is shown on the loading screen when a subscription is stored.
  const bool stored = _subscription->phase() != QStringLiteral("empty");
  _router->bindableLoadingPending().setValue(stored && _startup->phase() != StartupNotifier::Ready);
  _router->bindableStarted().setValue(true);
  if (!_harness.route.isEmpty()) _router->go(_harness.route);

  _listenForLinks().then([] {}, [this](const std::exception& e) {
    _journal->error(std::string("links: ") + e.what());
    qDebug().noquote() << "links: " + QString::fromUtf8(e.what());
  });

  if (!_fixtureMode) {
    (void)co_await _monitor->check();
    StartupServices services;
    services.subscriptionEmpty = [this] {
      return _provider->currentSnapshot().phase == SubscriptionPhase::empty;
    };
    services.refresh = [this] { return _provider->refresh(); };
    // The engine probe, the reconnect marker and the tunnel controller join here when the
    // application links them; until then their steps are skipped.
    _startup->run(std::move(services)).then([] {}, [this](const std::exception& e) {
      _journal->error(std::string("startup: ") + e.what());
    });
    _keepBackgroundServicesAlive();
  }
}

QCoro::Task<> AppRuntime::_listenForLinks() {
  auto go = [this](const QString& path) { _router->go(path); };
  _links = std::make_unique<toolkit::EventChannel>(_messenger.app(), "karvo/deep_link/events");
  // The launch link first, then every later one.
  const toolkit::MethodChannel launch(_messenger.app(), "karvo/deep_link");
  const toolkit::MethodResult first = co_await launch.invoke("getInitialLink");
  if (const auto* value = std::get_if<toolkit::Value>(&first); value && value->isString()) {
    _shell->openImport(QString::fromStdString(value->asString()), go);
  }
  _links->listen({.onEvent = [this, go](const toolkit::Value& link) {
    if (link.isString()) _shell->openImport(QString::fromStdString(link.asString()), go);
  }});
}

void AppRuntime::_keepBackgroundServicesAlive() {
  // Kept for the whole run whether or not a screen shows them. The tunnel watchdog, the
  // tunnel-down alert, the journal feed and the automatic return join this list when they exist.
  (void)_subscription->legacyRecheckProvider(*_monitor);
}

}  // namespace karvo
