// The router.
#include "router/router.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <cstdio>

namespace karvo {

namespace {
// Set by the constructor and handed to QML by create(). If a second Router is built it takes over,
// and the first one's destructor then leaves the pointer alone.
Router* g_instance = nullptr;
}

Router::Router(QObject* parent) : QObject(parent) {
  g_instance = this;
  _route.setBinding([this] {
    // Checked first, so an unstarted router gives the empty route whatever path was requested.
    if (!_started.value()) return QString();
    return redirect(_requested.value(), RouteInputs{.consent = _consent.value(),
                                                     .subscriptionEmpty = _empty.value(),
                                                     .loadingPending = _loadingPending.value()});
  });
}

Router::~Router() {
  if (g_instance == this) g_instance = nullptr;
}

Router* Router::create(QQmlEngine* /*qml*/, QJSEngine* /*js*/) {
  Q_ASSERT(g_instance);
  // The application owns the router; without this mark the QML engine may treat the returned
  // singleton as its own and delete it.
  QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
  return g_instance;
}

QString Router::redirect(const QString& path, const RouteInputs& inputs) {
  const QString consent = QStringLiteral("/consent");
  const QString key = QStringLiteral("/key");
  const QString home = QStringLiteral("/");
  const QString loading = QStringLiteral("/loading");
  // The order of the checks is the rule: missing consent wins over an empty subscription, which
  // wins over loading. With all three conditions "/" gives "/consent"; with only loading pending
  // it gives "/loading".
  if (!inputs.consent) return consent;
  if (path == consent) return inputs.subscriptionEmpty ? key : home;
  if (inputs.subscriptionEmpty) return key;
  // Start-up for a stored subscription is shown on the loading screen, which then goes home.
  if (path == home && inputs.loadingPending) return loading;
  if (path == loading && !inputs.loadingPending) return home;
  return path;
}

void Router::go(const QString& path) { _requested = path; }

void Router::loadingFinished() {
  // Grouped so the route is worked out once from both new values. Otherwise a requested "/report"
  // could show between the two assignments.
  Qt::beginPropertyUpdateGroup();
  _loadingPending = false;
  _requested = QStringLiteral("/");
  Qt::endPropertyUpdateGroup();
}

void Router::_routeMoved() {
  const QString now = _route.value();
  if (now == _previous) return;
  // Tested before the key case because a move from "/key" to "/" fits both: it takes 2000 ms while
  // the entry animation grows and 2100 ms otherwise.
  if (now == QStringLiteral("/") && _entryGrowing.value()) {
    _transitionMs = kHomeAfterKeyMs;
  } else if (_previous == QStringLiteral("/key")) {
    _transitionMs = kBackFromKeyMs;
  } else {
    _transitionMs = 0;
  }
  // Updated before the signal, so handlers already read the new duration and a repeated path is
  // ignored.
  _previous = now;
  if (_trace) std::fprintf(stderr, "route: %s\n", qPrintable(now.isEmpty() ? "(none)" : now));
  emit routeChanged();
}

}  // namespace karvo
