// The close question.
#include "features/shell/close_guard.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJSEngine>
#include <QTimer>
#include <chrono>
#include <exception>

namespace karvo {

namespace {
// Turns a close request into a question while the tunnel runs, and the answer into a quit or a
// hidden window. holdClose() remembers the window and raises the asking flag; disconnectAndQuit()
// lowers it and starts a coroutine that quits after the disconnect, while keepRunning() hides the
// remembered window. QML and C++ reach the same guard through g_instance.
CloseGuard* g_instance = nullptr;
constexpr std::chrono::seconds kDisconnectLimit{5};
}  // namespace

CloseGuard::CloseGuard(QObject* parent) : QObject(parent) {
  g_instance = this;
}

CloseGuard::~CloseGuard() {
  if (g_instance == this) g_instance = nullptr;
}

CloseGuard* CloseGuard::create(QQmlEngine* /*qml*/, QJSEngine* /*js*/) {
  Q_ASSERT(g_instance);
  QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

CloseGuard* CloseGuard::instance() {
  return g_instance;
}

bool CloseGuard::holdClose(QWindow* window) {
  // Once a quit has begun the close passes, so the quit cannot be held by a second question.
  if (_quitting || !_running || !_running()) return false;
  _window = window;
  _setAsking(true);
  return true;
}

void CloseGuard::disconnectAndQuit() {
  if (_quitting) return;
  _quitting = true;
  _setAsking(false);
  // A QCoro task starts at once and goes on after its handle is destroyed, so this local may leave
  // scope.
  QCoro::Task<> quitting = _quitAfterDisconnect();
}

QCoro::Task<> CloseGuard::_quitAfterDisconnect() {
  QPointer<CloseGuard> self(this);
  // An engine that does not answer must not keep the app from quitting.
  QTimer::singleShot(kDisconnectLimit, this, [] { QCoreApplication::quit(); });
  if (_disconnect) {
    try {
      auto disconnecting = _disconnect();
      co_await disconnecting;
    } catch (const std::exception& e) {
      // Quitting goes on: the user asked for it.
      qDebug().noquote() << "close: disconnect failed: " + QString::fromUtf8(e.what());
    }
  }
  if (self) QCoreApplication::quit();
}

void CloseGuard::keepRunning() {
  _setAsking(false);
  if (_window) _window->hide();
}

void CloseGuard::_setAsking(bool asking) {
  if (_asking == asking) return;
  _asking = asking;
  emit askingChanged();
}

}  // namespace karvo
