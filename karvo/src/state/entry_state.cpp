// The entry animation's state.
#include "state/entry_state.h"

namespace karvo {

EntryNotifier::EntryNotifier(QObject* parent) : QObject(parent) {}

int EntryNotifier::beginGrowing() {
  // Grouped so nobody observing the properties sees the new run with the rectangle of an earlier
  // one.
  Qt::beginPropertyUpdateGroup();
  _phase = Growing;
  _run = _run.value() + 1;
  _keyBall = QRectF();
  Qt::endPropertyUpdateGroup();
  return _run.value();
}

void EntryNotifier::armDrop(const QRectF& rect) {
  if (_phase.value() == Growing) _keyBall = rect;
}

void EntryNotifier::beginDropping() {
  if (_phase.value() == Growing) _phase = Dropping;
}

void EntryNotifier::settle() {
  if (_phase.value() == Dropping) _phase = Revealing;
}

void EntryNotifier::finish() {
  if (_phase.value() == Revealing) _phase = Idle;
}

void EntryNotifier::cancel() {
  if (_phase.value() == Idle) return;
  Qt::beginPropertyUpdateGroup();
  _phase = Idle;
  // The new number tells a drop begun earlier that it has lost the animation; its later settle or
  // finish calls find Idle and change nothing.
  _run = _run.value() + 1;
  Qt::endPropertyUpdateGroup();
}

}  // namespace karvo
