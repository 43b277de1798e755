// Starting and settling the entry drop from the home screen.
#include "features/entry/entry_drop.h"

namespace karvo {

void EntryDrop::setEntry(EntryNotifier* entry) {
  if (entry == _entry) return;
  _entry = entry;
  emit entryChanged();
}

void EntryDrop::setWindow(QQuickWindow* window) {
  if (window == _window) return;
  // Stops the previous window's frames from reaching frameShown(). On the first call the stored
  // connection is empty and nothing happens.
  disconnect(_frames);
  _window = window;
  if (window) {
    _frames = connect(window, &QQuickWindow::frameSwapped, this, &EntryDrop::frameShown,
                      Qt::QueuedConnection);
  }
  emit windowChanged();
}

EntryDrop::Outcome EntryDrop::attempt(const QRectF& homeBall, int attempt) {
  if (!_entry || _entry->phase() != EntryNotifier::Growing) return NotEntering;
  if (_entry->keyBall().isEmpty()) {
    _entry->cancel();
    return Cancelled;
  }
  if (homeBall.isEmpty()) {
    // With kMeasureRetries at 5, attempts 0 to 4 ask for another frame and attempt 5 cancels, so
    // the ball gets six tries.
    if (attempt < kMeasureRetries) return MeasureAgain;
    _entry->cancel();
    return Cancelled;
  }
  _run = _entry->run();
  _entry->beginDropping();
  return Started;
}

void EntryDrop::completed() {
  // The run stored by attempt() must still be current: the end of an older drop must not settle a
  // newer one.
  if (!_entry || _run != _entry->run() || _entry->phase() != EntryNotifier::Dropping) return;
  _entry->settle();
}

}  // namespace karvo
