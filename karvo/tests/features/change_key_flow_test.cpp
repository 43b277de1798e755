// The change-key flow: confirm, fail, try again, succeed; closing abandons it silently.
#include "features/shell/change_key_flow.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/wake_all.h"

namespace karvo {
namespace {

void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_change_key_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

TEST(ChangeKeyFlowTest, FailureOffersTryAgainUntilTheKeyIsGone) {
  ensureEventLoop();
  ChangeKeyFlow flow;
  int attempts = 0;
  bool refuse = true;
  flow.setForget([&]() -> QCoro::Task<> {
    ++attempts;
    if (refuse) throw std::runtime_error("secure storage refused");
    co_return;
  });
  QSignalSpy succeeded(&flow, &ChangeKeyFlow::succeeded);

  flow.confirm();  // nothing to confirm yet
  EXPECT_EQ(attempts, 0);
  flow.start();
  EXPECT_EQ(flow.step(), ChangeKeyFlow::Confirming);
  flow.confirm();
  EXPECT_EQ(flow.step(), ChangeKeyFlow::Failed);
  flow.confirm();  // "Try again"
  EXPECT_EQ(flow.step(), ChangeKeyFlow::Failed);
  EXPECT_EQ(attempts, 2);
  refuse = false;
  flow.confirm();
  EXPECT_EQ(flow.step(), ChangeKeyFlow::Closed);
  EXPECT_EQ(succeeded.count(), 1);
}

TEST(ChangeKeyFlowTest, CloseLeavesTheKeyAndAnAbandonedForgetEndsSilently) {
  ensureEventLoop();
  ChangeKeyFlow flow;
  int attempts = 0;
  flow.setForget([&]() -> QCoro::Task<> {
    ++attempts;
    co_return;
  });
  QSignalSpy succeeded(&flow, &ChangeKeyFlow::succeeded);
  flow.start();
  flow.close();  // "Close" in the confirmation
  flow.confirm();
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(flow.step(), ChangeKeyFlow::Closed);

  // A forget still running when the menu closes: no success is reported.
  testing::WakeAll gate;
  ChangeKeyFlow slow;
  slow.setForget([&gate]() -> QCoro::Task<> { co_await gate.wait(); });
  QSignalSpy slowSucceeded(&slow, &ChangeKeyFlow::succeeded);
  slow.start();
  slow.confirm();
  EXPECT_EQ(slow.step(), ChangeKeyFlow::Forgetting);
  slow.close();
  gate.wakeAll();
  QCoreApplication::processEvents();  // the forget resumes and ends
  EXPECT_EQ(slow.step(), ChangeKeyFlow::Closed);
  EXPECT_EQ(slowSucceeded.count(), 0);
  EXPECT_EQ(succeeded.count(), 0);
}

}  // namespace
}  // namespace karvo
