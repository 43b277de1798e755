// The router: the path the window shows, the paths a screen asks for, and the redirect rule that
// keeps the two apart. The route is a binding over the requested path and the state the rule
// reads, so it is re-checked whenever the consent, the subscription or the start-up changes.
//
// Paths: "/" home, "/key", "/consent", "/loading", "/report". Before routing has started (while
// the stored subscription is being restored) the route is empty and the window shows only the
// wordmark.
#pragma once

#include <QObject>
#include <QProperty>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace karvo {

// What the redirect rule reads.
struct RouteInputs {
  bool consent = false;            // the data-use consent was given
  bool subscriptionEmpty = true;   // the subscription's phase is `empty`
  bool loadingPending = false;     // start-up runs for a stored subscription, not yet shown done
};

class Router : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The path shown; empty until routing has started.
  Q_PROPERTY(QString route READ route NOTIFY routeChanged BINDABLE bindableRoute)
  // How long the page change to the current route lasts, in milliseconds (the new page's own
  // entry animation plays meanwhile; the router adds none).
  Q_PROPERTY(int transitionMs READ transitionMs NOTIFY routeChanged)

 public:
  static constexpr int kHomeAfterKeyMs = 2000;
  static constexpr int kBackFromKeyMs = 2100;

  // No default: QML must take the application's instance through create().
  explicit Router(QObject* parent);
  ~Router() override;

  // The path the rule lets `path` stand as.
  [[nodiscard]] static QString redirect(const QString& path, const RouteInputs& inputs);

  // The instance QML gets; the application owns it.
  static Router* create(QQmlEngine* qml, QJSEngine* js);

  [[nodiscard]] QString route() const { return _route.value(); }
  [[nodiscard]] QBindable<QString> bindableRoute() { return &_route; }
  [[nodiscard]] int transitionMs() const { return _transitionMs; }

  // The rule's inputs; the application binds them to its state.
  [[nodiscard]] QBindable<bool> bindableStarted() { return &_started; }
  [[nodiscard]] QBindable<bool> bindableConsent() { return &_consent; }
  [[nodiscard]] QBindable<bool> bindableSubscriptionEmpty() { return &_empty; }
  [[nodiscard]] QBindable<bool> bindableLoadingPending() { return &_loadingPending; }
  // Whether the entry animation is growing (the home page then takes kHomeAfterKeyMs).
  [[nodiscard]] QBindable<bool> bindableEntryGrowing() { return &_entryGrowing; }

  // Asks for a path; the rule decides what is shown.
  Q_INVOKABLE void go(const QString& path);
  // The loading screen has finished: home from now on.
  Q_INVOKABLE void loadingFinished();

  // When on, every route change is written to standard error as "route: PATH".
  void setTrace(bool on) { _trace = on; }

 signals:
  void routeChanged();

 private:
  void _routeMoved();

  QProperty<QString> _requested{QStringLiteral("/")};
  QProperty<bool> _started{false};
  QProperty<bool> _consent{false};
  QProperty<bool> _empty{true};
  QProperty<bool> _loadingPending{false};
  QProperty<bool> _entryGrowing{false};
  Q_OBJECT_BINDABLE_PROPERTY(Router, QString, _route, &Router::_routeMoved)
  QString _previous;
  int _transitionMs = 0;
  bool _trace = false;
};

}  // namespace karvo
