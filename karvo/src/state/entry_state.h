// The entry animation's state: the ball carried from the key screen into the home screen. The
// key screen starts it, the home screen's drop layer drops and settles it, the home screen
// finishes it; changing the key cancels it. Operations in the wrong phase do nothing.
#pragma once

#include <QObject>
#include <QProperty>
#include <QRectF>
#include <QtQml/qqmlregistration.h>

namespace karvo {

class EntryNotifier : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application at start-up")
  Q_PROPERTY(Phase phase READ phase NOTIFY changed BINDABLE bindablePhase)
  // Raised by beginGrowing and cancel; a drop compares it to know it still owns the animation.
  Q_PROPERTY(int run READ run NOTIFY changed BINDABLE bindableRun)
  // The key screen's ball in screen coordinates; empty (null) when none is known.
  Q_PROPERTY(QRectF keyBall READ keyBall NOTIFY changed BINDABLE bindableKeyBall)

 public:
  enum Phase { Idle, Growing, Dropping, Revealing };
  Q_ENUM(Phase)

  explicit EntryNotifier(QObject* parent = nullptr);

  [[nodiscard]] Phase phase() const { return _phase.value(); }
  [[nodiscard]] QBindable<Phase> bindablePhase() { return &_phase; }
  [[nodiscard]] int run() const { return _run.value(); }
  [[nodiscard]] QBindable<int> bindableRun() { return &_run; }
  [[nodiscard]] QRectF keyBall() const { return _keyBall.value(); }
  [[nodiscard]] QBindable<QRectF> bindableKeyBall() { return &_keyBall; }

  // Any phase → Growing, run + 1, rectangle cleared; returns the new run number.
  Q_INVOKABLE int beginGrowing();
  // Only while Growing: keeps the key-screen ball's rectangle.
  Q_INVOKABLE void armDrop(const QRectF& rect);
  // Growing → Dropping.
  Q_INVOKABLE void beginDropping();
  // Dropping → Revealing.
  Q_INVOKABLE void settle();
  // Revealing → Idle, run kept.
  Q_INVOKABLE void finish();
  // Any phase but Idle → Idle, run + 1.
  Q_INVOKABLE void cancel();

 signals:
  void changed();

 private:
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(EntryNotifier, Phase, _phase, Idle, &EntryNotifier::changed)
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(EntryNotifier, int, _run, 0, &EntryNotifier::changed)
  Q_OBJECT_BINDABLE_PROPERTY(EntryNotifier, QRectF, _keyBall, &EntryNotifier::changed)
};

}  // namespace karvo
