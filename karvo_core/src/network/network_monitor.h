// Whether the machine has any network and what kind: the monitor the tunnel state, connect
// failures, the watchdog and the home screen read. Fed by a ConnectivitySource, the operating
// system's connectivity notifier (QNetworkInformation in the app, a fake in tests).
#pragma once

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <QProperty>
#include <QString>
#include <memory>
#include <optional>

namespace karvo {

enum class ConnectionKind { none, wifi, mobile, ethernet, bluetooth, vpn, other };
using ConnectionKinds = QList<ConnectionKind>;

// True when any kind is not none (an empty list is offline).
[[nodiscard]] bool isOnlineFrom(const ConnectionKinds& kinds);
// "mobile" when the kinds include mobile, else "wifi" when they include Wi-Fi, else "other".
[[nodiscard]] QString networkTypeFrom(const ConnectionKinds& kinds);

// The platform's connectivity notifier: the list of active connection kinds, on request and
// whenever it changes.
class ConnectivitySource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual QCoro::Task<ConnectionKinds> checkConnectivity() = 0;

 signals:
  void connectivityChanged(karvo::ConnectionKinds kinds);
};

// The monitor's state and its two streams. onlineNow starts true and networkType "other" until
// the first answer. The network key is networkType while online and "none" while offline.
class NetworkMonitor : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool onlineNow READ onlineNow NOTIFY onlineChanged BINDABLE bindableOnlineNow)
  Q_PROPERTY(QString networkType READ networkType)

 public:
  using QObject::QObject;

  [[nodiscard]] bool onlineNow() const { return _onlineNow.value(); }
  [[nodiscard]] QBindable<bool> bindableOnlineNow() const { return &_onlineNow; }
  [[nodiscard]] QString networkType() const { return _networkType; }
  [[nodiscard]] QString networkKey() const;

  // Asks the platform for the current kinds, applies them, returns onlineNow.
  virtual QCoro::Task<bool> check() = 0;

 signals:
  // Emitted with the new onlineNow whenever it flips.
  void onlineChanged(bool online);
  // Emitted with the new network key whenever it changes.
  void networkChanged(const QString& key);

 protected:
  // Applies a list of kinds: updates both values, then emits what changed.
  void _setFrom(const ConnectionKinds& kinds);

 private:
  Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(NetworkMonitor, bool, _onlineNow, true,
                                       &NetworkMonitor::onlineChanged)
  QString _networkType = QStringLiteral("other");
};

class ConnectivityNetworkMonitor final : public NetworkMonitor {
  Q_OBJECT

 public:
  // Over the platform's notifier (QNetworkInformation).
  explicit ConnectivityNetworkMonitor(QObject* parent = nullptr);
  // Over the given source; the monitor keeps it alive.
  explicit ConnectivityNetworkMonitor(std::shared_ptr<ConnectivitySource> source,
                                      QObject* parent = nullptr);

  QCoro::Task<bool> check() override;
  // Asks the notifier once and maps its answer; any error gives "other". Changes no state.
  QCoro::Task<QString> queryNetworkType();

 private:
  void _onChanged(const ConnectionKinds& kinds);

  std::shared_ptr<ConnectivitySource> _source;
  std::optional<ConnectionKinds> _lastNotified;
};

}  // namespace karvo
