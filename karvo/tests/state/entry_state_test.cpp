// The entry animation's phases: each operation only in its phase.
#include "state/entry_state.h"

#include <gtest/gtest.h>

namespace karvo {
namespace {

TEST(EntryNotifierTest, RunsThroughItsPhasesAndIgnoresWrongOnes) {
  EntryNotifier entry;
  entry.beginDropping();  // wrong phase: nothing
  entry.armDrop(QRectF(1, 2, 3, 4));
  EXPECT_EQ(entry.phase(), EntryNotifier::Idle);
  EXPECT_TRUE(entry.keyBall().isNull());

  EXPECT_EQ(entry.beginGrowing(), 1);
  entry.settle();  // not dropping yet
  EXPECT_EQ(entry.phase(), EntryNotifier::Growing);
  entry.armDrop(QRectF(10, 20, 30, 30));
  EXPECT_EQ(entry.keyBall(), QRectF(10, 20, 30, 30));
  entry.beginDropping();
  entry.finish();  // not revealing yet
  EXPECT_EQ(entry.phase(), EntryNotifier::Dropping);
  entry.settle();
  EXPECT_EQ(entry.phase(), EntryNotifier::Revealing);
  entry.finish();
  EXPECT_EQ(entry.phase(), EntryNotifier::Idle);
  EXPECT_EQ(entry.run(), 1);  // finish keeps the run
}

TEST(EntryNotifierTest, CancelEndsAnyRunAndOutdatesIt) {
  EntryNotifier entry;
  entry.cancel();  // idle: nothing
  EXPECT_EQ(entry.run(), 0);
  entry.beginGrowing();
  entry.armDrop(QRectF(0, 0, 5, 5));
  entry.cancel();
  EXPECT_EQ(entry.phase(), EntryNotifier::Idle);
  EXPECT_EQ(entry.run(), 2);
  // A new run clears the rectangle of the old one.
  EXPECT_EQ(entry.beginGrowing(), 3);
  EXPECT_TRUE(entry.keyBall().isNull());
}

}  // namespace
}  // namespace karvo
