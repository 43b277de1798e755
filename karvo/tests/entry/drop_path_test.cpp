// The entry drop's path by value: where the ball is, how big and how squashed, along the drop.
#include "features/entry/drop_path.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace karvo {
namespace {

// From a 40-unit ball at (100, 100)–(140, 140) to an 80-unit ball centred 400 units lower.
const QRectF kFrom(100, 100, 40, 40);
const QRectF kTo(80, 460, 80, 80);  // centre (120, 500)

TEST(CubicEaseTest, FollowsItsControlPoints) {
  EXPECT_DOUBLE_EQ(cubicEase(0, 0.23, 0, 0.61, 0), 0);
  EXPECT_DOUBLE_EQ(cubicEase(1, 0.23, 0, 0.61, 0), 1);
  // The straight line through (1/3, 1/3) and (2/3, 2/3) is the identity.
  EXPECT_NEAR(cubicEase(0.3, 1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3), 0.3, 1e-9);
  // An ease-in lags behind the line, an ease-out runs ahead of it.
  EXPECT_LT(cubicEase(0.5, 0.23, 0, 0.61, 0), 0.25);
  EXPECT_GT(cubicEase(0.5, 0.5, 1, 0.89, 1), 0.7);
  // Against the well-known values of CSS's "ease-in" and "ease" halfway through.
  EXPECT_NEAR(cubicEase(0.5, 0.42, 0, 1, 1), 0.3153, 1e-3);
  EXPECT_NEAR(cubicEase(0.5, 0.25, 0.1, 0.25, 1), 0.8024, 1e-3);
}

struct Moment {
  double t;
  double centreX, centreY;  // expected centre (bottom-anchored squash moves it up or down)
  double width, height;
};

TEST(DropBallRectTest, FallsBouncesGrowsAndSquashes) {
  const Moment moments[] = {
      // Start: the key ball as it was.
      {0.0, 120, 120, 40, 40},
      // At the first impact: on the ground, flattened by 4 % about the bottom centre. The size
      // has grown 0.4 / 0.845 of the way (40 → 80: 58.93).
      {0.4, 120, 500 + 58.935 / 2 - 58.935 * 0.96 / 2, 58.935 * 1.04, 58.935 * 0.96},
      // Top of the first bounce: 28 above the rest, round again.
      {0.535, 120, 472, 40 + 40 * 0.535 / 0.845, 40 + 40 * 0.535 / 0.845},
      // Top of the second bounce: 12 above the rest.
      {0.7575, 120, 488, 40 + 40 * 0.7575 / 0.845, 40 + 40 * 0.7575 / 0.845},
      // At rest with the home ball's size, and so it stays.
      {0.845, 120, 500, 80, 80},
      {1.0, 120, 500, 80, 80},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.t);
    const QRectF r = dropBallRect(m.t, kFrom, kTo);
    EXPECT_NEAR(r.center().x(), m.centreX, 0.01);
    EXPECT_NEAR(r.center().y(), m.centreY, 0.01);
    EXPECT_NEAR(r.width(), m.width, 0.01);
    EXPECT_NEAR(r.height(), m.height, 0.01);
  }
}

TEST(DropBallRectTest, FallAcceleratesAndBouncesStayAboveTheRest) {
  // The fall covers less ground in its first half than in its second.
  const double quarter = dropBallRect(0.1, kFrom, kTo).center().y() - 120;
  const double half = dropBallRect(0.2, kFrom, kTo).center().y() - 120;
  EXPECT_GT(half, 2 * quarter);
  // After the first impact the ball's bottom stays on the ground or above it, never more than
  // the first bounce's 28 units (the squash keeps the bottom where it is).
  for (int i = 41; i < 85; ++i) {
    const double t = i / 100.0;
    SCOPED_TRACE(t);
    const double size = 40 + 40 * std::min(t / 0.845, 1.0);
    const double lift = 500 + size / 2 - dropBallRect(t, kFrom, kTo).bottom();
    EXPECT_GE(lift, -1e-6);
    EXPECT_LE(lift, 28 + 1e-6);
  }
}

TEST(DropBallRectTest, StretchesAfterEachImpactAndIsRoundBetween) {
  // 0.04 after the first impact: width 1 − 0.02, height 1 + 0.03; the bottom does not move.
  const double size1 = 40 + 40 * 0.44 / 0.845;
  const QRectF stretched = dropBallRect(0.44, kFrom, kTo);
  EXPECT_NEAR(stretched.width(), size1 * 0.98, 0.01);
  EXPECT_NEAR(stretched.height(), size1 * 1.03, 0.01);
  // At the second impact (depth 0.03): flattened.
  const double size2 = 40 + 40 * 0.67 / 0.845;
  const QRectF flat = dropBallRect(0.67, kFrom, kTo);
  EXPECT_NEAR(flat.width(), size2 * 1.03, 0.01);
  EXPECT_NEAR(flat.height(), size2 * 0.97, 0.01);
  EXPECT_NEAR(flat.bottom(), 500 + size2 / 2, 0.01);  // on the ground, squashed about it
  // Outside the impacts it is round.
  for (double t : {0.2, 0.5, 0.6, 0.8}) {
    const QRectF r = dropBallRect(t, kFrom, kTo);
    EXPECT_NEAR(r.width(), r.height(), 1e-9) << t;
  }
}

TEST(DropPathTest, BallFollowsProgress) {
  DropPath path;
  int changes = 0;
  QObject::connect(&path, &DropPath::changed, [&] { ++changes; });
  path.setFrom(kFrom);
  path.setTo(kTo);
  path.setProgress(0.845);
  EXPECT_EQ(path.ball(), QRectF(80, 460, 80, 80));
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace karvo
