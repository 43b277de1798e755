// The window's presence, from its visibility and its expose events.
#include "features/home/window_presence.h"

#include <QEvent>

namespace karvo {

WindowPresence::WindowPresence(QWindow* window, QObject* parent)
    : QObject(parent), _window(window) {
  if (!window) return;
  // A window covered or unmapped without being hidden (another workspace, an unmapping window
  // manager) only says so by an expose event; QWindow has no signal for it.
  window->installEventFilter(this);
  connect(window, &QWindow::visibilityChanged, this, &WindowPresence::_update);
  _update();
}

bool WindowPresence::eventFilter(QObject* watched, QEvent* event) {
  // The window's exposed flag is already the new one when the event is delivered.
  if (watched == _window && event->type() == QEvent::Expose) _update();
  return false;
}

void WindowPresence::_update() {
  _shown = _window && _window->isVisible() && _window->isExposed() &&
           _window->visibility() != QWindow::Minimized;
}

}  // namespace karvo
