// The start-up wiring end to end below the window: a fixture's engine status, connectivity and
// update state reach the tunnel controller, the update flow and the journal feed through the
// objects the start-up creates, and the controller acts through the engine it was given.
#include "app_runtime.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <stdexcept>

#include "app.h"
#include "async/scheduler.h"
#include "features/shell/close_guard.h"
#include "messenger.h"
#include "state/diag_report_notifier.h"
#include "state/tunnel_controller.h"
#include "update/reconnect_marker.h"
#include "update/update_flow.h"

namespace karvo {
namespace {

void ensureApp() {
  if (QCoreApplication::instance()) return;
  // The preferences of a real (non-fixture) start go to a folder of this run, not the user's.
  static QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  static int argc = 1;
  static char name[] = "karvo_app_runtime_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: a static one would go after Qt's thread storage at exit.
  new QGuiApplication(argc, argv);
}

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
  const QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

bool journalHas(AppRuntime& runtime, const std::string& line) {
  const auto entries = runtime.journal().entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const JournalEntry& e) { return e.msg == line; });
}

struct Started {
  QTemporaryDir dir;
  toolkit::Messenger messenger;
  std::unique_ptr<QQmlEngine> engine = std::make_unique<QQmlEngine>();
  AppRuntime* runtime = nullptr;

  explicit Started(const QByteArray& fixture) {
    const QString path = dir.filePath(QStringLiteral("fixture.json"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(fixture);
    file.close();
    AppRuntime::Harness harness;
    harness.fixtureFile = path;
    runtime = new AppRuntime(*engine, messenger, harness);
  }
};

TEST(AppRuntimeTest, FixtureStateReachesControllerUpdateFlowAndFeed) {
  ensureApp();
  Started s(R"({
    "prefs": {"dataConsent": true},
    "subscription": {"phase": "ready", "locations": [
      {"id": "de", "name": "Germany", "countryCode": "DE", "tags": ["de-1"]}]},
    "tunnel": {"state": "connected"},
    "online": false,
    "update": {"phase": "downloading", "version": "1.4.0", "build": 2030, "progress": 0.42},
    "clock": "2026-03-01T10:00:00Z"
  })");
  AppRuntime& r = *s.runtime;
  EXPECT_EQ(r.controller(), nullptr);
  ASSERT_TRUE(waitFor([&] { return r.servicesAreReady(); }));
  EXPECT_EQ(r.scheduler().now(), QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));

  // The engine says connected, the fixture's network is offline: the derived state reconnects.
  ASSERT_TRUE(
      waitFor([&] { return r.controller()->tunnelState().state == TunnelState::reconnecting; }));
  EXPECT_FALSE(r.networkMonitor()->onlineNow());
  EXPECT_EQ(r.updateFlow()->flow().phase, UpdatePhase::downloading);
  EXPECT_DOUBLE_EQ(r.updateFlow()->flow().progress, 0.42);
  ASSERT_TRUE(r.engine());

  // The feed follows the controller from here on: a disconnect is written once.
  EXPECT_FALSE(journalHas(r, "tunnel disconnected"));
  auto disconnecting = r.controller()->disconnect();
  ASSERT_TRUE(
      waitFor([&] { return r.controller()->tunnelState().state == TunnelState::disconnected; }));
  EXPECT_TRUE(waitFor([&] { return journalHas(r, "tunnel disconnected"); }));
}

TEST(AppRuntimeTest, ReportNotifierSentWithoutSubscriptionIsRefusedAsUnknownKey) {
  ensureApp();
  Started s(R"({"prefs": {"dataConsent": true}})");
  AppRuntime& r = *s.runtime;
  QObject screen;
  EXPECT_EQ(r.newReportNotifier(&screen), nullptr);
  ASSERT_TRUE(waitFor([&] { return r.servicesAreReady(); }));
  DiagReportNotifier* notifier = r.newReportNotifier(&screen);
  ASSERT_NE(notifier, nullptr);
  notifier->send(QStringLiteral("hello"));
  ASSERT_TRUE(
      waitFor([&] { return notifier->state() == DiagReportNotifier::State::failed; }, 15000));
  EXPECT_EQ(notifier->refusalName(), QStringLiteral("unknownKey"));
}

// The app's window as the runner makes it (not yet shown): the start-up over a fixture file with
// `fixture` in it, and the real Main.qml.
struct FixtureWindow {
  explicit FixtureWindow(const char* fixture) {
    const QString path = dir.filePath(QStringLiteral("fixture.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the fixture");
    file.write(fixture);
    file.close();
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    AppRuntime::Harness harness;
    harness.fixtureFile = path;
    runtime = new AppRuntime(*view.engine(), messenger, harness);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(390, 720);
    view.setSource(App::rootComponent());
  }
  ~FixtureWindow() {
    // Answers already on their way (the launch link's, for one) reach the runtime before it ends.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    view.setSource({});
  }

  QTemporaryDir dir;
  toolkit::Messenger messenger;
  QQuickView view;
  AppRuntime* runtime = nullptr;  // owned by the view's engine
};

TEST(AppRuntimeTest, WordmarkIsDrawnAtOnceWhileTheSecureStorageIsSlow) {
  ensureApp();
  QElapsedTimer clock;
  clock.start();
  FixtureWindow w(R"({"prefs": {"dataConsent": true}, "subscription": {"phase": "ready"},
                      "storeDelayMs": 5000})");
  QQuickView& view = w.view;
  AppRuntime* runtime = w.runtime;
  qint64 firstFrame = -1;
  QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
    if (firstFrame < 0) firstFrame = clock.elapsed();
  });
  view.show();

  ASSERT_TRUE(waitFor([&] { return firstFrame >= 0; }, 3000));
  EXPECT_LT(firstFrame, 300);
  auto* wordmark = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("wordmark"));
  ASSERT_NE(wordmark, nullptr);
  EXPECT_TRUE(wordmark->isVisible());
  EXPECT_TRUE(runtime->router().route().isEmpty());

  // Once the storage answers, routing starts and the wordmark gives way to the screen.
  ASSERT_TRUE(waitFor([&] { return !runtime->router().route().isEmpty(); }, 20000));
  EXPECT_GE(clock.elapsed(), 5000);
  EXPECT_TRUE(waitFor([&] { return !wordmark->isVisible(); }));
}

// The window's close over the real Main.qml while the tunnel is connected: the guard that holds
// the close is the one the QML shows, so the question appears, and "Keep VPN on" hides the window.
TEST(AppRuntimeTest, ClosingTheWindowWhileConnectedShowsTheQuestionInTheWindow) {
  ensureApp();
  FixtureWindow w(R"({"prefs": {"dataConsent": true}, "subscription": {"phase": "ready"},
                      "tunnel": {"state": "connected"}, "motion": false})");
  QQuickView& view = w.view;
  view.show();
  ASSERT_TRUE(waitFor([&] { return !w.runtime->router().route().isEmpty(); }, 10000));

  ASSERT_TRUE(App::holdWindowClose(view));
  QObject* question = nullptr;  // a popup: a QObject, not an item
  ASSERT_TRUE(waitFor([&] {
    question = view.rootObject()->findChild<QObject*>(QStringLiteral("closeQuestion"));
    return question != nullptr;
  }));
  ASSERT_TRUE(QMetaObject::invokeMethod(question, "dismissed"));
  EXPECT_TRUE(waitFor([&] { return !view.isVisible(); }));
}

// A real start (preference file, Secret Service) twice in a row: what the user chose on the
// screens the first time is there the second time.
TEST(AppRuntimeTest, LanguageConsentAndFavouritesSurviveARestart) {
  ensureApp();
  {
    toolkit::Messenger messenger;
    QQmlEngine engine;
    auto* first = new AppRuntime(engine, messenger, {});
    EXPECT_FALSE(first->prefs().value().dataConsent());
    first->shell().acceptConsent();
    first->shell().setLanguage(QStringLiteral("ru"));
    first->shell().toggleFavorite(QStringLiteral("de1"));
    ASSERT_TRUE(waitFor([&] { return first->servicesAreReady(); }, 30000));
  }
  toolkit::Messenger messenger;
  QQmlEngine engine;
  auto* second = new AppRuntime(engine, messenger, {});
  const UserPrefs prefs = second->prefs().value();
  EXPECT_TRUE(prefs.dataConsent());
  EXPECT_EQ(prefs.language(), "ru");
  EXPECT_EQ(prefs.favorites(), std::vector<std::string>{"de1"});
  EXPECT_EQ(second->shell().language(), QStringLiteral("ru"));
  ASSERT_TRUE(waitFor([&] { return second->servicesAreReady(); }, 30000));
  // With consent and no stored subscription, routing goes to the key screen.
  EXPECT_TRUE(waitFor([&] { return second->router().route() == QStringLiteral("/key"); }));
}

TEST(CloseGuardTest, AsksOnlyWhileTheTunnelRunsAndActsOnTheAnswer) {
  ensureApp();
  CloseGuard guard(nullptr);
  bool running = false;
  int disconnects = 0;
  guard.setTunnelRunning([&] { return running; });
  guard.setDisconnect([&]() -> QCoro::Task<> {
    ++disconnects;
    co_return;
  });
  QWindow window;
  window.show();

  // Tunnel off: the window closes as usual.
  EXPECT_FALSE(App::holdWindowClose(window));
  EXPECT_FALSE(guard.asking());

  running = true;
  EXPECT_TRUE(App::holdWindowClose(window));
  EXPECT_TRUE(guard.asking());
  guard.keepRunning();
  EXPECT_FALSE(guard.asking());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(disconnects, 0);

  window.show();
  EXPECT_TRUE(App::holdWindowClose(window));
  guard.disconnectAndQuit();
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(guard.asking());
  // Quitting: a later close is no longer held.
  EXPECT_FALSE(App::holdWindowClose(window));
}

TEST(ReconnectMarkerTest, TakeReadsOnceAndClears) {
  ensureApp();
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("prefs.ini"));
  EXPECT_FALSE(ReconnectMarker(file).take());
  ReconnectMarker(file).set();
  // A new process (here: a new reader of the same file) sees it once.
  EXPECT_TRUE(ReconnectMarker(file).take());
  EXPECT_FALSE(ReconnectMarker(file).take());
}

}  // namespace
}  // namespace karvo
