// Starting the entry drop on the home screen: the decisions by value, then the home screen over
// the real QML module — a drop that runs to its end, and drops that cannot start, which must
// leave the animation idle and the home screen taking input.
#include "features/entry/entry_drop.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQuickItem>

#include "screen_fixture.h"

namespace karvo {
namespace {

const QRectF kKey(150, 120, 90, 90);
const QRectF kHome(160, 240, 77, 77);

TEST(EntryDropTest, StartsOnlyWhenGrowingWithBothBalls) {
  struct Case {
    const char* name;
    bool growing;
    QRectF key;  // armed on the notifier (empty: never armed)
    QRectF home;
    int attempt;
    EntryDrop::Outcome outcome;
    EntryNotifier::Phase phase;
  };
  const Case cases[] = {
      {"idle: nothing to drop", false, {}, kHome, 0, EntryDrop::NotEntering, EntryNotifier::Idle},
      {"both known", true, kKey, kHome, 0, EntryDrop::Started, EntryNotifier::Dropping},
      {"no key rectangle", true, {}, kHome, 0, EntryDrop::Cancelled, EntryNotifier::Idle},
      {"home ball not laid out yet",
       true,
       kKey,
       {},
       0,
       EntryDrop::MeasureAgain,
       EntryNotifier::Growing},
      {"fifth retry", true, kKey, {}, 4, EntryDrop::MeasureAgain, EntryNotifier::Growing},
      {"home ball never measured", true, kKey, {}, 5, EntryDrop::Cancelled, EntryNotifier::Idle},
      {"measured on the last retry", true, kKey, kHome, 5, EntryDrop::Started,
       EntryNotifier::Dropping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryNotifier entry;
    if (c.growing) entry.beginGrowing();
    if (!c.key.isEmpty()) entry.armDrop(c.key);
    EntryDrop drop;
    drop.setEntry(&entry);
    EXPECT_EQ(drop.attempt(c.home, c.attempt), c.outcome);
    EXPECT_EQ(entry.phase(), c.phase);
  }
}

TEST(EntryDropTest, SettlesOnlyItsOwnRun) {
  EntryNotifier entry;
  EntryDrop drop;
  drop.setEntry(&entry);
  entry.beginGrowing();
  entry.armDrop(kKey);
  ASSERT_EQ(drop.attempt(kHome, 0), EntryDrop::Started);
  drop.completed();
  EXPECT_EQ(entry.phase(), EntryNotifier::Revealing);

  // A drop overtaken by a new run (the key changed meanwhile) leaves the new run alone.
  entry.finish();
  entry.beginGrowing();
  entry.armDrop(kKey);
  EntryDrop stale;
  stale.setEntry(&entry);
  ASSERT_EQ(stale.attempt(kHome, 0), EntryDrop::Started);
  entry.cancel();
  entry.beginGrowing();
  entry.armDrop(kKey);
  entry.beginDropping();
  stale.completed();
  EXPECT_EQ(entry.phase(), EntryNotifier::Dropping);
}

// --- The home screen's drop layer in a window ---------------------------------------------

void ensureApp() {
  if (QGuiApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_entry_tests";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // kept to the end of the process, as Qt Quick expects
}

template <typename Done>
bool runUntil(Done done, int ms) {
  const QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return done();
}

class HomeDropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureApp(); }
  void SetUp() override {
    f = std::make_unique<screens::ScreenFixture>();
    f->reset();  // a ready subscription: "/" stays home
    f->shell->setReducedMotion(false);
  }
  QQuickItem* item(const char* name) const {
    return qobject_cast<QQuickItem*>(f->find(QString::fromUtf8(name)));
  }
  std::unique_ptr<screens::ScreenFixture> f;
};

TEST_F(HomeDropTest, DropFallsIntoTheHomeBallThenRevealsAndTakesInput) {
  f->entry.beginGrowing();
  f->entry.armDrop(QRectF(150, 120, 90, 90));
  f->show(QStringLiteral("/"));
  ASSERT_TRUE(runUntil([&] { return f->entry.phase() == EntryNotifier::Dropping; }, 3000));
  QQuickItem* falling = item("fallingBall");
  ASSERT_NE(falling, nullptr);
  EXPECT_TRUE(runUntil([&] { return falling->isVisible(); }, 1000));
  EXPECT_FALSE(f->home->inputEnabled());
  // The drop takes 2 s, the reveal 2 s more; then the screen is idle and takes input.
  ASSERT_TRUE(runUntil([&] { return f->entry.phase() == EntryNotifier::Revealing; }, 4000));
  EXPECT_FALSE(falling->isVisible());
  ASSERT_TRUE(runUntil([&] { return f->entry.phase() == EntryNotifier::Idle; }, 4000));
  EXPECT_TRUE(f->home->inputEnabled());
}

TEST_F(HomeDropTest, DropThatCannotStartLeavesTheHomeScreenTakingInput) {
  // Growing with no key-screen rectangle: the drop cannot start.
  const int run = f->entry.beginGrowing();
  f->show(QStringLiteral("/"));
  ASSERT_TRUE(runUntil([&] { return f->entry.phase() == EntryNotifier::Idle; }, 3000));
  EXPECT_EQ(f->entry.run(), run + 1);
  EXPECT_TRUE(runUntil([&] { return f->home->inputEnabled(); }, 1000));
  QQuickItem* homeBall = item("homeBall");
  ASSERT_NE(homeBall, nullptr);
  EXPECT_TRUE(runUntil([&] { return homeBall->opacity() == 1.0; }, 1000));
}

TEST_F(HomeDropTest, WithoutMotionTheDropSettlesAtOnce) {
  f->shell->setReducedMotion(true);
  f->entry.beginGrowing();
  f->entry.armDrop(QRectF(150, 120, 90, 90));
  f->show(QStringLiteral("/"));
  // No 2 s drop, no 2 s reveal: idle within a few frames.
  ASSERT_TRUE(runUntil([&] { return f->entry.phase() == EntryNotifier::Idle; }, 1500));
  EXPECT_EQ(f->entry.run(), 1);  // settled and finished, not cancelled
  EXPECT_TRUE(f->home->inputEnabled());
}

}  // namespace
}  // namespace karvo
