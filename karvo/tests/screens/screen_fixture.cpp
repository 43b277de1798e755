// The screen fixture's scripted services and the view.
#include "screen_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>

#include "app.h"
#include "harness/fixture.h"
#include "karvo_build_settings.h"
#include "subscription/deep_link.h"

namespace karvo::screens {

// Builds the screens' states over scripted services and shows the application's root component
// over them in a QQuickView. The constructor hands the view states pointers, bindings and
// callbacks into the fixture's own cells, so a caller changes a screen by writing a cell. Scripted
// connects, imports and reports wait on one shared wake-up while their hold flag is set. Window
// updates need the event loop, which settle() and runUntil() turn. reset() brings the cells back
// to a common start between uses.
SubscriptionSnapshot fixtureSnapshot(const char* phase, bool withLocations) {
  const QByteArray locations =
      withLocations
          ? R"([{"id": "de-fra", "name": "Germany", "countryCode": "DE", "city": "Frankfurt", "tags": ["de-1"]},
               {"id": "nl", "name": "Netherlands", "countryCode": "NL", "tags": ["nl-1"]},
               {"id": "fi", "name": "Finland", "countryCode": "FI", "city": "Oulu", "tags": ["fi-1"]}])"
          : "[]";
  // Both optionals are dereferenced directly, so `phase` must be one that parseFixture accepts; it
  // goes into the JSON unescaped. "ready" without locations gives {"subscription": {"phase":
  // "ready", "locations": []}}.
  return *parseFixture(QByteArray(R"({"subscription": {"phase": ")") + phase +
                       R"(", "locations": )" + locations + "}}")
              .subscription;
}

ScreenFixture::ScreenFixture() {
  view = std::make_unique<QQuickView>();
  presence = std::make_unique<WindowPresence>(view.get());
  prefs = std::make_unique<UserPrefsNotifier>(UserPrefs(), prefsStore);
  startup.advanceTo(StartupNotifier::Ready);
  router = std::make_unique<Router>(nullptr);
  shell = std::make_unique<ShellState>(*prefs, startup, entry);
  shell->setReducedMotion(true);
  language.setBinding([this] { return shell->bindableLanguage().value(); });

  // The bindable is only a handle to the property. Reading it inside the binding registers the
  // dependency, so presenting another snapshot updates the router without further calls.
  QBindable<QString> phase = subscription.bindablePhase();
  router->bindableConsent().setValue(true);
  router->bindableSubscriptionEmpty().setBinding(
      [phase] { return phase.value() == QStringLiteral("empty"); });
  QBindable<EntryNotifier::Phase> entryPhase = entry.bindablePhase();
  router->bindableEntryGrowing().setBinding(
      [entryPhase] { return entryPhase.value() == EntryNotifier::Growing; });
  shell->servers()->bindableLocations().setBinding(
      [this] { return subscription.bindableLocations().value(); });
  shell->servers()->bindableSelectedTag().setBinding([this] { return selectedTag.value(); });
  shell->setSelectLocation([this](QString tag) -> QCoro::Task<> {
    // Closes the loop with the binding above: the chosen tag lands in the cell from which the
    // server list reads its selection.
    selectedTag = tag;
    co_return;
  });

  UpdateFlowSetup setup;
  setup.autoDownload = false;
  update = std::make_unique<UpdateFlowNotifier>(setup);

  HomeParts h;
  h.language = &language;
  h.tunnelState = &tunnel;
  h.connectFailure = &failure;
  h.attemptInFlight = &inFlight;
  h.connect = [this] { return _connect(); };
  h.cancel = [this]() -> QCoro::Task<> {
    tunnelCalls << QStringLiteral("cancel");
    setTunnel(TunnelState::disconnected);
    co_return;
  };
  h.disconnect = [this]() -> QCoro::Task<> {
    tunnelCalls << QStringLiteral("disconnect");
    setTunnel(TunnelState::disconnected);
    co_return;
  };
  h.windowShown = presence->bindableShown();
  // Base plus running time: after setSession(10s), a call 2 s later gives 12 s. The validity check
  // matters because elapsed() is undefined on an invalid timer.
  h.sessionElapsed = [this] {
    return _sessionBase +
           std::chrono::milliseconds(_sessionRunning.isValid() ? _sessionRunning.elapsed() : 0);
  };
  h.subscription = &subscription;
  h.restore = []() -> QCoro::Task<> { co_return; };
  h.refresh = []() -> QCoro::Task<> { co_return; };
  h.online = &online;
  h.checkNetwork = [this]() -> QCoro::Task<bool> { co_return online.value(); };
  h.updateRequired = &updateRequired;
  h.update = update.get();
  h.watchdogGaveUp = &watchdogGaveUp;
  h.servers = shell->servers();
  h.entry = &entry;
  h.startup = &startup;
  h.supportHandle =
      QString::fromUtf8(settings::supportHandle.data(), settings::supportHandle.size());
  home = std::make_unique<HomeState>(std::move(h));

  KeyParts k;
  k.language = &language;
  k.subscriptionPhase = subscription.bindablePhase();
  k.urlsForKey = [](const QString& text) { return deep_link::manifestUrlsForKey(text); };
  k.import = [this](QStringList) -> QCoro::Task<ImportOutcome> {
    // Counted before the wait, so a held import is already visible in `imports`.
    ++imports;
    while (holdImport) co_await _held.wait();
    // A scripted answer returns without presenting anything; the subscription changes only on the
    // default path below.
    if (importAnswer) co_return *importAnswer;
    subscription.present(fixtureSnapshot("ready"));
    co_return ImportCommitted{};
  };
  k.shell = shell.get();
  k.entry = &entry;
  k.go = [this](const QString& path) { router->go(path); };
  k.supportHandle =
      QString::fromUtf8(settings::supportHandle.data(), settings::supportHandle.size());
  key = std::make_unique<KeyScreenState>(std::move(k));

  ReportParts r;
  r.language = &language;
  r.online = &online;
  r.go = [this](const QString& path) { router->go(path); };
  // Each sending gets a new notifier, but all share `reportAnswer`, which is read after the hold
  // ends. An answer replaced during the hold is therefore the one delivered.
  r.newSending = [this] {
    DiagReportNotifier::Steps steps;
    steps.readManifestUrl = []() -> QCoro::Task<std::optional<QString>> {
      co_return QStringLiteral("https://localhost:8443/app/fixture-key");
    };
    steps.collect = [this](QString comment, QString) -> QCoro::Task<DiagReport> {
      reportComments << comment;
      DiagReport report;
      report.comment = comment;
      co_return report;
    };
    steps.send = [this](QString, std::string) -> QCoro::Task<DiagResult> {
      while (holdReport) co_await _held.wait();
      co_return reportAnswer;
    };
    return std::make_unique<DiagReportNotifier>(std::move(steps));
  };
  report = std::make_unique<ReportScreenState>(std::move(r));

  const QDir fonts(QStringLiteral(":/assets/fonts"));
  for (const QString& file : fonts.entryList(QDir::Files)) {
    QFontDatabase::addApplicationFont(fonts.filePath(file));
  }
  // The import path has to be in place before setSource(), which resolves the root component's QML
  // imports.
  view->engine()->addImportPath(QStringLiteral("qrc:/"));
  _translations = std::make_unique<Translations>(view->engine());
  shell->setLanguageApplier([this](const QString& code) { _translations->apply(code); });
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(390, 720);
  view->setSource(App::rootComponent());
  view->show();
  // Set last, once the consent and empty-subscription inputs are wired and the root component has
  // been given to the view.
  router->bindableStarted().setValue(true);
}

ScreenFixture::~ScreenFixture() {
  // The translations remove themselves from the view's engine: before the view goes.
  _translations.reset();
  // Left to member order, the report, key, home and presence objects would be destroyed before the
  // view that shows them.
  view.reset();
}

void ScreenFixture::setLanguage(const QString& code) {
  shell->setLanguage(code);
}

void ScreenFixture::show(const QString& path) {
  // The detour through another route makes going to `path` a real change even when it is already
  // the current one. The subscription is used as it stands, so callers present theirs first.
  router->go(QStringLiteral("/consent"));
  settle(50);
  router->go(path);
  settle();
}

void ensureScreenApp() {
  if (QGuiApplication::instance()) return;
  // QGuiApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "karvo_screen_tests";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);
}

bool runUntil(const std::function<bool()>& done, int ms) {
  const QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Asked once more after the loop, so a condition met by the last batch of events counts even
  // when the time is up. `done` runs repeatedly and should tolerate that.
  return done();
}

void ScreenFixture::settle(int ms) {
  const QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

void ScreenFixture::releaseHeld() {
  holdImport = false;
  holdConnect = false;
  holdReport = false;
  // A held import resumes with this answer instead of committing and presenting a ready
  // subscription. The flags are lowered before the wake because each waiter tests its own again,
  // and the answer is cleared only after the tasks had time to finish.
  importAnswer = ImportSuperseded{};
  _held.wakeAll();
  settle(20);
  importAnswer.reset();
}

void ScreenFixture::reset() {
  // Comes first because a released connect still ends in connected; the disconnect below then
  // overrides it. The language, call lists and import count are not touched.
  releaseHeld();
  router->go(QStringLiteral("/consent"));
  settle(20);
  entry.cancel();
  setTunnel(TunnelState::disconnected);
  failure = std::nullopt;
  inFlight = false;
  online = true;
  updateRequired = false;
  watchdogGaveUp = false;
  selectedTag = QStringLiteral("auto");
  update->build(std::nullopt);
  reportAnswer = DiagSent{"4182"};
  subscription.present(fixtureSnapshot("ready"));
}

bool ScreenFixture::capture(const QString& file) {
  // The image format follows from the file name's suffix; false means that the file was not
  // written.
  return view->grabWindow().save(file);
}

namespace {

// By the visual tree: delegates of a Repeater have a parent item but no parent object.
QQuickItem* findItem(QQuickItem* item, const QString& name) {
  // Depth first, parent before children: with duplicate names the first in that order wins.
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

QObject* ScreenFixture::find(const QString& name) const {
  // From the window's content item: sheets and dialogs live in its overlay, not under the root.
  if (QQuickItem* item = findItem(view->contentItem(), name)) return item;
  // Popups are QObjects but not items, so the walk over visual children misses them. Null if
  // neither search finds the name.
  return view->contentItem()->findChild<QObject*>(name);
}

void ScreenFixture::setTunnel(TunnelState state) {
  TunnelStatus status;
  status.state = state;
  tunnel = status;
  // An already running clock is kept, so connected, reconnecting, connected counts as one session.
  // Only disconnected clears the time.
  if (state == TunnelState::connected && !_sessionRunning.isValid()) _sessionRunning.start();
  if (state == TunnelState::disconnected) {
    _sessionRunning.invalidate();
    _sessionBase = {};
  }
}

void ScreenFixture::setSession(std::chrono::milliseconds elapsed) {
  _sessionBase = elapsed;
  _sessionRunning.start();
}

QCoro::Task<> ScreenFixture::_connect() {
  tunnelCalls << QStringLiteral("connect");
  failure = std::nullopt;
  // Without a hold, the task runs through to connected without suspending. With one, it stays in
  // flight and connecting until releaseHeld().
  inFlight = true;
  setTunnel(TunnelState::connecting);
  while (holdConnect) co_await _held.wait();
  inFlight = false;
  setTunnel(TunnelState::connected);
}

}  // namespace karvo::screens
