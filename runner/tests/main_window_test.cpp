// The main window in-process: fixed centred content size, the UI's root component, plugin
// registration order, and quitting with status 0 when the window closes.
#include "main_window.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "app_delegate.h"
#include "method_channel.h"
#include "plugins.h"

namespace karvo::runner {
namespace {

// Drives real MainWindow objects inside the test process, on Qt's offscreen platform with the
// software renderer. One application object is made before the first test and deleted after the
// last, and the tests share it. They construct a window with a chosen plugin callback, then look
// at its geometry, its root object, or the replies that come back over its messenger. Replies
// arrive through the event loop, so the tests pump events with a time limit rather than reading
// results at once.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Both variables must be set before the QGuiApplication below is constructed, since the
    // platform plugin is loaded at that point.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    // QGuiApplication keeps references to argc and argv for its whole life, so they are static and
    // outlive this function.
    static int argc = 1;
    static char name[] = "runner_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QGuiApplication(argc, argv);
    AppDelegate::didFinishLaunching(*app_);
  }
  void TearDown() override { delete app_; }

 private:
  QGuiApplication* app_ = nullptr;
};
// Registration happens while globals are initialised, before the tests run. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const kGui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

struct NamedPlugin : toolkit::Plugin {
  explicit NamedPlugin(std::string n, std::vector<std::string>* log)
      : n_(std::move(n)), log_(log) {}
  std::string name() const override { return n_; }
  void registerWith(toolkit::BinaryMessenger& platform) override {
    log_->push_back(n_);
    // The channel is a temporary, so the test relies on the messenger keeping the handler. The
    // handler copies the name and so does not depend on the plugin object.
    toolkit::MethodChannel(platform, n_)
        .setMethodCallHandler([n = n_](const toolkit::MethodCall&,
                                       const toolkit::MethodResultSink& r) { r.success(n); });
  }
  std::string n_;
  std::vector<std::string>* log_;
};

TEST(MainWindow, FixedCentredSizeAndTheRootComponent) {
  MainWindow window({});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.size(), QSize(390, 720));
  EXPECT_EQ(window.minimumSize(), QSize(390, 720));
  EXPECT_EQ(window.maximumSize(), QSize(390, 720));
  const QRect available = window.screen()->availableGeometry();
  // On an available area of 1920 by 1080 at the origin this expects x = (1920 - 390) / 2 = 765 and
  // y = (1080 - 720) / 2 = 180.
  EXPECT_EQ(window.position(), QPoint(available.x() + (available.width() - 390) / 2,
                                      available.y() + (available.height() - 720) / 2));

  // Equal minimum and maximum sizes leave no room to resize, so the larger request must have no
  // effect even after pending events have run.
  window.resize(800, 900);
  QCoreApplication::processEvents();
  EXPECT_EQ(window.size(), QSize(390, 720));

  ASSERT_NE(window.rootObject(), nullptr);
  auto* wordmark = window.rootObject()->findChild<QObject*>("wordmark");
  ASSERT_NE(wordmark, nullptr);
  EXPECT_EQ(wordmark->property("text").toString(), "KARVO");
  EXPECT_EQ(window.rootObject()->width(), 390);
}

TEST(MainWindow, RegistersPluginsInOrderBeforeTheUiLoads) {
  std::vector<std::string> log;
  MainWindow window([&](toolkit::PluginRegistry& r) {
    for (const char* n : {"links", "connectivity", "storage", "dirs", "prefs", "urls", "engine"}) {
      r.add(std::make_unique<NamedPlugin>(n, &log));
    }
  });
  // The window is neither shown nor given events before this check, so registration has to be
  // complete when the constructor returns.
  EXPECT_EQ(log, (std::vector<std::string>{"links", "connectivity", "storage", "dirs", "prefs",
                                           "urls", "engine"}));
  toolkit::MethodChannel engine(window.messenger().app(), "engine");
  std::optional<toolkit::MethodResult> r;
  engine.invokeMethod("x", {}, [&](toolkit::MethodResult res) { r = std::move(res); });
  // Waiting runs the event loop, which delivers the reply. The assertion stops the test on a
  // timeout, before the empty optional is read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.has_value(); }, 5000));
  EXPECT_EQ(*r, toolkit::MethodResult(toolkit::Value("engine")));
}

TEST(MainWindow, EngineSlotHoldsTheEnginePlugin) {
  // No daemon at this socket: the plugin answers from its own state.
  qputenv("KARVO_TEST_HELPER_SOCKET", "/nonexistent/ostrel-helper.sock");
  MainWindow window([](toolkit::PluginRegistry& r) { registerPlugins(r, {}, nullptr); });
  auto call = [&](const std::string& method) {
    std::optional<toolkit::MethodResult> r;
    toolkit::MethodChannel(window.messenger().app(), "ostrel/engine")
        .invokeMethod(method, {}, [&](toolkit::MethodResult res) { r = std::move(res); });
    // EXPECT is used because ASSERT returns void and cannot stand in a lambda that returns a
    // value. After a timeout the result becomes NotImplemented, which matches none of the replies
    // expected below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.has_value(); }, 5000)) << method;
    return r.value_or(toolkit::MethodResult(toolkit::NotImplemented{}));
  };
  EXPECT_EQ(call("status"), toolkit::MethodResult(toolkit::Value(
                                toolkit::Map{{"state", "disconnected"}, {"blocking", false}})));
  EXPECT_EQ(call("helperStatus"), toolkit::MethodResult(toolkit::Value()));
  EXPECT_EQ(call("prepare"), toolkit::MethodResult(toolkit::Value(true)));
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run.
  qunsetenv("KARVO_TEST_HELPER_SOCKET");
}

TEST(MainWindow, ClosingTheWindowQuitsWithStatusZero) {
  MainWindow window({});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The close is queued because a quit requested before exec() starts would be lost.
  QTimer::singleShot(0, &window, [&] { window.close(); });
  // A guard so that a window that does not quit fails the test instead of hanging it.
  QTimer guard;
  guard.setSingleShot(true);
  // Status 99 differs from the expected 0, so a timeout shows up as a failed comparison.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(10'000);
  EXPECT_EQ(QGuiApplication::exec(), 0);
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace karvo::runner
