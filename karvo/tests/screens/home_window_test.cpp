// The home screen in the real window while that window cannot be seen: hidden into the tray or
// minimised, the ball stops breathing and the session row stops refreshing; seen again, both come
// back and the row shows the right time at once.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QWindow>

#include "screen_fixture.h"

inline void PrintTo(const QString& s, std::ostream* os) {
  *os << s.toStdString();
}

namespace karvo::screens {
namespace {

using namespace std::chrono_literals;

struct Unseen {
  const char* name;
  void (*hide)(QWindow&);
};

TEST(HomeWindow, HiddenOrMinimisedTheBallRestsAndTheSessionRowWaitsUntilSeenAgain) {
  ensureScreenApp();
  const Unseen ways[] = {
      {"hidden into the tray", [](QWindow& w) { w.hide(); }},
      {"minimised", [](QWindow& w) { w.showMinimized(); }},
  };
  for (const Unseen& way : ways) {
    SCOPED_TRACE(way.name);
    ScreenFixture f;
    f.shell->setReducedMotion(false);
    f.subscription.present(fixtureSnapshot("ready"));
    f.show(QStringLiteral("/"));
    f.setTunnel(TunnelState::connected);
    f.setSession(2h);
    QObject* ball = f.find(QStringLiteral("homeBall"));
    QObject* breath = f.find(QStringLiteral("breathClock"));
    ASSERT_NE(ball, nullptr);
    ASSERT_NE(breath, nullptr);
    ASSERT_TRUE(runUntil([&] { return f.home->connected() && f.home->shown(); }));
    // It breathes: the ball leaves its rest size.
    ASSERT_TRUE(runUntil([&] { return ball->property("breath").toDouble() > 0; }));

    way.hide(*f.view);
    ASSERT_TRUE(runUntil([&] { return !f.home->shown(); }));
    EXPECT_FALSE(breath->property("running").toBool());
    EXPECT_EQ(ball->property("breath").toDouble(), 0.0);
    const QString frozen = f.home->sessionTime();
    // While unseen the row keeps the time it had, however long the session runs on.
    f.setSession(3h);
    ScreenFixture::settle(1200);
    EXPECT_EQ(f.home->sessionTime(), frozen);

    f.view->showNormal();
    ASSERT_TRUE(runUntil([&] { return f.home->shown(); }));
    // Right the moment it is seen, not at the next refresh.
    EXPECT_TRUE(f.home->sessionTime().startsWith(QStringLiteral("03:00:0")))
        << f.home->sessionTime().toStdString();
    EXPECT_TRUE(breath->property("running").toBool());
    EXPECT_TRUE(runUntil([&] { return ball->property("breath").toDouble() > 0; }));
  }
}

TEST(HomeWindow, ConnectedAndSeenTheBallBreathesOnTheSessionTimesSecond) {
  // What changes on the connected screen changes once a second, together: the window then
  // draws one frame a second however the ball breathes.
  ensureScreenApp();
  ScreenFixture f;
  f.shell->setReducedMotion(false);
  f.subscription.present(fixtureSnapshot("ready"));
  f.show(QStringLiteral("/"));
  f.setTunnel(TunnelState::connected);
  f.setSession(2h + 300ms);
  QObject* ball = f.find(QStringLiteral("homeBall"));
  ASSERT_NE(ball, nullptr);
  ASSERT_TRUE(runUntil([&] { return ball->property("breath").toDouble() > 0; }));

  int timeChanges = 0;
  int breathChanges = 0;
  int breathAlone = 0;  // breath changes seen without a change of the time
  QString time = f.home->sessionTime();
  double breath = ball->property("breath").toDouble();
  const QDeadlineTimer end(4200);
  while (!end.hasExpired()) {
    ScreenFixture::settle(5);
    const QString nowTime = f.home->sessionTime();
    const double nowBreath = ball->property("breath").toDouble();
    const bool timeChanged = nowTime != time;
    if (timeChanged) ++timeChanges;
    if (nowBreath != breath) {
      ++breathChanges;
      if (!timeChanged) ++breathAlone;
    }
    time = nowTime;
    breath = nowBreath;
  }
  EXPECT_GE(timeChanges, 3);
  EXPECT_LE(timeChanges, 5);
  EXPECT_GE(breathChanges, 3) << "the ball stopped breathing";
  EXPECT_EQ(breathAlone, 0) << breathChanges << " breath changes, " << timeChanges
                            << " of the time";
}

}  // namespace
}  // namespace karvo::screens
