// The start-up sequence: its order, the bounded wait for the first refresh, and that it always
// ends in ready.
#include "state/startup_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <stdexcept>
#include <vector>

#include "async/blocking_wait.h"

namespace karvo {
namespace {

// Runs StartupNotifier::run() against a StartupServices filled with lambdas that log their calls,
// throw or stall. blockingWait() turns the asynchronous run into a plain call, after which the
// tests compare the logged steps, the phases seen through phaseChanged and the final phase. The
// lambdas write to locals of the test, so those have to live until the last coroutine has ended.
void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_startup_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

TEST(StartupNotifierTest, RunsItsStepsInOrderAndEndsReady) {
  ensureEventLoop();
  StartupNotifier startup;
  std::vector<std::string> steps;
  std::vector<StartupNotifier::Phase> seen;
  QObject::connect(&startup, &StartupNotifier::phaseChanged,
                   [&] { seen.push_back(startup.phase()); });
  StartupServices services;
  services.subscriptionEmpty = [] { return false; };
  services.refresh = [&]() -> QCoro::Task<> {
    steps.push_back("refresh");
    co_return;
  };
  services.probeEngine = [&]() -> QCoro::Task<> {
    steps.push_back("probe");
    // Without a co_await or co_return this lambda is an ordinary function: the error leaves the
    // call itself, before there is a task to await. run() has to catch it there and go on to the
    // marker.
    throw std::runtime_error("no engine");  // ignored
  };
  services.takeReconnectMarker = [&] {
    steps.push_back("marker");
    return true;
  };
  services.connectTunnel = [&]() -> QCoro::Task<> {
    steps.push_back("connect");
    co_return;
  };
  blockingWait(startup.run(services));
  EXPECT_EQ(steps, (std::vector<std::string>{"refresh", "probe", "marker", "connect"}));
  EXPECT_EQ(seen, (std::vector<StartupNotifier::Phase>{StartupNotifier::Cache,
                                                        StartupNotifier::Manifest,
                                                        StartupNotifier::Engine,
                                                        StartupNotifier::Ready}));
  // Once ready, another run does nothing.
  blockingWait(startup.run(services));
  EXPECT_EQ(steps.size(), 4u);
}

TEST(StartupNotifierTest, AnUnansweredRefreshIsWaitedForOnlyUpToTheLimit) {
  ensureEventLoop();
  StartupNotifier startup;
  // The refresh writes through a pointer to this flag about 2 s after it starts, when run() has
  // long returned. The wait at the end of the test keeps the flag alive until then.
  bool refreshEnded = false;
  StartupServices services;
  services.subscriptionEmpty = [] { return false; };
  // The flag goes in as the coroutine's argument: the refresh outlives the closure that starts it.
  services.refresh = [&refreshEnded] {
    return [](bool* ended) -> QCoro::Task<> {
      co_await QCoro::sleepFor(std::chrono::seconds(2));  // an unreachable server
      *ended = true;
    }(&refreshEnded);
  };
  services.refreshWait = std::chrono::milliseconds(100);
  QElapsedTimer clock;
  clock.start();
  blockingWait(startup.run(services));
  EXPECT_EQ(startup.phase(), StartupNotifier::Ready);
  // 1500 ms lies between the 100 ms limit and the 2 s refresh: waiting for the whole refresh would
  // fail here, while a slow machine still has room.
  EXPECT_LT(clock.elapsed(), 1500);
  EXPECT_FALSE(refreshEnded);  // it goes on in the background
  // ... and ends there on its own.
  EXPECT_TRUE(QTest::qWaitFor([&] { return refreshEnded; }, 5000));
}

TEST(StartupNotifierTest, NoSubscriptionNoRefreshAndErrorsStillEndReady) {
  ensureEventLoop();
  StartupNotifier startup;
  bool refreshed = false;
  StartupServices services;
  services.subscriptionEmpty = [] { return true; };
  services.refresh = [&]() -> QCoro::Task<> {
    refreshed = true;
    co_return;
  };
  // Thrown from a plain call, not from a task; the run still has to reach Ready.
  services.takeReconnectMarker = []() -> bool { throw std::runtime_error("marker unreadable"); };
  blockingWait(startup.run(services));
  EXPECT_FALSE(refreshed);
  EXPECT_EQ(startup.phase(), StartupNotifier::Ready);
}

}  // namespace
}  // namespace karvo
