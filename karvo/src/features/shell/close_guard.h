// Closing the window while the tunnel runs. Quitting would leave a tunnel that no watchdog looks
// after any more, so the window asks instead: disconnect and quit, or keep the tunnel with the
// window hidden (launching KARVO again brings the window back through the single-instance
// hand-over). With the tunnel off the window closes as usual.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace karvo {

class CloseGuard : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(CloseGuard)
  QML_SINGLETON
  // The question is shown.
  Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)

 public:
  // No default parent on purpose: Qt 6.4 makes a singleton of its own with `new` whenever the
  // class can be default-constructed, ignoring create(); the window would then ask a guard that
  // knows nothing of the tunnel.
  explicit CloseGuard(QObject* parent);
  ~CloseGuard() override;

  static CloseGuard* create(QQmlEngine* qml, QJSEngine* js);
  // The application's guard, or null when none exists.
  [[nodiscard]] static CloseGuard* instance();

  // Whether the tunnel runs (connecting, connected or reconnecting); none: never asks.
  void setTunnelRunning(std::function<bool()> running) { _running = std::move(running); }
  // Disconnects the tunnel; the quit waits for it (bounded by the caller's engine).
  void setDisconnect(std::function<QCoro::Task<>()> disconnect) {
    _disconnect = std::move(disconnect);
  }

  // The window asks to close: true when the close is held and the question shown instead.
  [[nodiscard]] bool holdClose(QWindow* window);

  [[nodiscard]] bool asking() const { return _asking; }

  Q_INVOKABLE void disconnectAndQuit();
  Q_INVOKABLE void keepRunning();

 signals:
  void askingChanged();

 private:
  QCoro::Task<> _quitAfterDisconnect();
  void _setAsking(bool asking);

  std::function<bool()> _running;
  std::function<QCoro::Task<>()> _disconnect;
  QPointer<QWindow> _window;
  bool _asking = false;
  bool _quitting = false;
};

}  // namespace karvo
