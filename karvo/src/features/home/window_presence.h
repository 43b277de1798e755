// Whether the application's window can be seen: shown, not minimised, and exposed by the
// windowing system. What runs only for the eye (the breathing ball, the session clock on the
// home screen) follows it, so a window hidden into the tray or minimised costs no wake-ups; the
// tunnel's supervision never looks at it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QWindow>

namespace karvo {

class WindowPresence : public QObject {
  Q_OBJECT

 public:
  // Watches `window` for as long as both exist; a window that is gone reads as not shown.
  explicit WindowPresence(QWindow* window, QObject* parent = nullptr);

  [[nodiscard]] bool shown() const { return _shown.value(); }
  [[nodiscard]] QBindable<bool> bindableShown() { return &_shown; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _update();

  QPointer<QWindow> _window;
  QProperty<bool> _shown{false};
};

}  // namespace karvo
