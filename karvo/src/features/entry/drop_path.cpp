// The falling ball's path, size and squash over the entry drop.
#include "features/entry/drop_path.h"

#include <algorithm>
#include <cmath>

namespace karvo {
namespace {

// The timeline of the drop, as fractions of its length.
constexpr double kFirstImpact = 0.4;
constexpr double kFirstTop = 0.535;
constexpr double kSecondImpact = 0.67;
constexpr double kSecondTop = 0.7575;
constexpr double kRest = 0.845;
constexpr double kFirstBounce = 28;
constexpr double kSecondBounce = 12;

double fall(double x) {
  return cubicEase(x, 0.23, 0, 0.61, 0);
}
double fallBack(double x) {
  return cubicEase(x, 0.11, 0, 0.5, 0);
}
double rise(double x) {
  return cubicEase(x, 0.5, 1, 0.89, 1);
}

double bezier(double s, double p1, double p2) {
  const double u = 1 - s;
  return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}

double fraction(double t, double start, double end) {
  return std::clamp((t - start) / (end - start), 0.0, 1.0);
}

double lerp(double a, double b, double p) {
  return a + (b - a) * p;
}

// The height above the resting point during the bounces.
double lift(double t) {
  if (t < kFirstImpact || t >= kRest) return 0;
  if (t < kFirstTop) return kFirstBounce * rise(fraction(t, kFirstImpact, kFirstTop));
  if (t < kSecondImpact)
    return kFirstBounce * (1 - fallBack(fraction(t, kFirstTop, kSecondImpact)));
  if (t < kSecondTop) return kSecondBounce * rise(fraction(t, kSecondImpact, kSecondTop));
  return kSecondBounce * (1 - fallBack(fraction(t, kSecondTop, kRest)));
}

struct Squash {
  double width = 1;
  double height = 1;
};

// The squash around one impact: flattening over the 0.02 before it, stretching over the 0.04
// after it, and back to round over the next 0.04.
Squash squashAround(double t, double impact, double depth) {
  const Squash flat{1 + depth, 1 - depth};
  const Squash tall{1 - depth / 2, 1 + 0.75 * depth};
  if (t < impact - 0.02 || t >= impact + 0.08) return {};
  if (t < impact) {
    const double p = fraction(t, impact - 0.02, impact);
    return {lerp(1, flat.width, p), lerp(1, flat.height, p)};
  }
  if (t < impact + 0.04) {
    const double p = fraction(t, impact, impact + 0.04);
    return {lerp(flat.width, tall.width, p), lerp(flat.height, tall.height, p)};
  }
  const double p = fraction(t, impact + 0.04, impact + 0.08);
  return {lerp(tall.width, 1, p), lerp(tall.height, 1, p)};
}

}  // namespace

double cubicEase(double x, double x1, double y1, double x2, double y2) {
  x = std::clamp(x, 0.0, 1.0);
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // The curve's x grows monotonically with s for control x within 0..1: bisect for s.
  double low = 0;
  double high = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    if (bezier(mid, x1, x2) < x) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return bezier((low + high) / 2, y1, y2);
}

QRectF dropBallRect(double t, const QRectF& from, const QRectF& to) {
  t = std::clamp(t, 0.0, 1.0);
  const QPointF d = to.center() - from.center();
  const double travelled = t < kFirstImpact ? fall(t / kFirstImpact) : 1;
  const QPointF centre = from.center() + d * travelled - QPointF(0, lift(t));

  const double grown = fraction(t, 0, kRest);
  const double width = lerp(from.width(), to.width(), grown);
  const double height = lerp(from.height(), to.height(), grown);

  const Squash first = squashAround(t, kFirstImpact, 0.04);
  const Squash second = squashAround(t, kSecondImpact, 0.03);
  const double w = width * first.width * second.width;
  const double h = height * first.height * second.height;
  // Anchored at the bottom centre: the ball flattens onto the ground it hits.
  const double bottom = centre.y() + height / 2;
  return {centre.x() - w / 2, bottom - h, w, h};
}

void DropPath::setFrom(const QRectF& rect) {
  if (rect == _from) return;
  _from = rect;
  emit changed();
}

void DropPath::setTo(const QRectF& rect) {
  if (rect == _to) return;
  _to = rect;
  emit changed();
}

void DropPath::setProgress(double progress) {
  if (progress == _progress) return;
  _progress = progress;
  emit changed();
}

}  // namespace karvo
