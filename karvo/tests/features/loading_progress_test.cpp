// The loading ring's progress.
#include "features/loading/loading_progress.h"

#include <gtest/gtest.h>

namespace karvo {
namespace {

TEST(LoadingProgressTest, ProgressTable) {
  struct Case {
    double floor;
    int phase;
    double expected;
  };
  const Case cases[] = {
      {0.0, 0, 0.0},  {0.1, 2, 0.5},   {0.6, 2, 0.6},    {1.0, 3, 0.99},
      {0.5, 4, 0.99},  // ready, floor still running: capped
      {1.0, 4, 1.0},   // both done: exactly 1
      {0.999, 4, 0.99},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(LoadingProgress::progressFor(c.floor, c.phase), c.expected)
        << c.floor << " / " << c.phase;
  }
}

TEST(LoadingProgressTest, ReadyBeforeTheFloorEndsFollowsTheFloorThenDocks) {
  LoadingProgress p;
  p.setPhase(LoadingProgress::kReadyPhase);
  p.setFloor(0.42);
  EXPECT_EQ(p.percent(), 99);  // phase 4/4 gives 1, capped while the floor runs
  EXPECT_FALSE(p.dockReady());
  p.setFloor(1.0);
  EXPECT_EQ(p.percent(), 100);
  EXPECT_TRUE(p.dockReady());

  LoadingProgress half;
  half.setPhase(2);  // manifest
  half.setFloor(1.0);
  EXPECT_EQ(half.percent(), 99);
  half.setFloor(0.3);
  EXPECT_EQ(half.percent(), 50);
}

}  // namespace
}  // namespace karvo
