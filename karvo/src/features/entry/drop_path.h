// The falling ball's rectangle at each moment of the entry drop: the path from the key screen's
// ball to the home ball with its two bounces, the change of size and the squash at each impact.
// A pure function, so that the QML layer only binds to it and the motion can be tested by value.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QRectF>

namespace karvo {

// A cubic Bézier easing from (0, 0) to (1, 1) through the control points (x1, y1) and (x2, y2):
// the curve's y where its x is `x` (clamped to 0..1).
[[nodiscard]] double cubicEase(double x, double x1, double y1, double x2, double y2);

// The ball's rectangle at `t` (0..1 over the drop; clamped) for a drop from `from` to `to`, both
// in the same coordinates. Before the first impact it falls from `from`'s centre to `to`'s with a
// growing speed, then bounces twice (28 and 12 units high) and rests at `to`'s centre from
// t = 0.845. Its size goes from `from`'s to `to`'s over the same 84.5 %. Around the impacts
// (t = 0.4 and t = 0.67) it squashes and stretches about its bottom centre.
[[nodiscard]] QRectF dropBallRect(double t, const QRectF& from, const QRectF& to);

// The same function for QML: bind `from`, `to` and animate `progress`; `ball` follows.
class DropPath : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QRectF from READ from WRITE setFrom NOTIFY changed)
  Q_PROPERTY(QRectF to READ to WRITE setTo NOTIFY changed)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY changed)
  Q_PROPERTY(QRectF ball READ ball NOTIFY changed)

 public:
  explicit DropPath(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] QRectF from() const { return _from; }
  [[nodiscard]] QRectF to() const { return _to; }
  [[nodiscard]] double progress() const { return _progress; }
  [[nodiscard]] QRectF ball() const { return dropBallRect(_progress, _from, _to); }
  void setFrom(const QRectF& rect);
  void setTo(const QRectF& rect);
  void setProgress(double progress);

 signals:
  void changed();

 private:
  QRectF _from;
  QRectF _to;
  double _progress = 0;
};

}  // namespace karvo
