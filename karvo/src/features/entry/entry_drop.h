// The home screen's side of the entry animation: decides, once the home screen has drawn, whether
// the ball can be dropped into it, and settles the animation when the drop ends. Whenever the drop
// cannot start (no key-screen rectangle, a home ball that never gets a size), it cancels the
// animation: a phase left at growing would keep the home screen ignoring input for good.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRectF>

#include "state/entry_state.h"

namespace karvo {

class EntryDrop : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(EntryNotifier* entry READ entry WRITE setEntry NOTIFY entryChanged)
  // The window whose frames are counted; frameShown() follows each of its frames on this thread.
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

 public:
  // How many frames after the first one the home ball may still be measured.
  static constexpr int kMeasureRetries = 5;

  enum Outcome {
    NotEntering,   // the animation is not growing: nothing to drop
    MeasureAgain,  // the home ball has no size yet: try again on the next frame
    Started,       // now dropping: run the drop (or complete at once without motion)
    Cancelled,     // the drop cannot start: the animation is back to idle
  };
  Q_ENUM(Outcome)

  explicit EntryDrop(QObject* parent = nullptr) : QObject(parent) {}

  [[nodiscard]] EntryNotifier* entry() const { return _entry; }
  void setEntry(EntryNotifier* entry);
  [[nodiscard]] QQuickWindow* window() const { return _window; }
  void setWindow(QQuickWindow* window);

  // One try at starting the drop: `attempt` 0 on the first frame, then 1.. on each further one;
  // `homeBall` is the home ball measured on that frame (empty while it has no size).
  Q_INVOKABLE Outcome attempt(const QRectF& homeBall, int attempt);
  // The drop has run to its end: settles the animation if it still belongs to this drop.
  Q_INVOKABLE void completed();

 signals:
  void entryChanged();
  void windowChanged();
  // A frame of the window has been presented (the window may draw on another thread: this comes
  // queued, on the thread of this object).
  void frameShown();

 private:
  QPointer<EntryNotifier> _entry;
  QPointer<QQuickWindow> _window;
  QMetaObject::Connection _frames;
  int _run = -1;
};

}  // namespace karvo
