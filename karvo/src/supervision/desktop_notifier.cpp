// The drop and return notifications over org.freedesktop.Notifications.
#include "supervision/desktop_notifier.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUuid>
#include <QVariantMap>

#include "supervision/supervisors.h"

namespace karvo {

namespace {
// Turns the supervisors' drop and return signals into desktop notifications over D-Bus. Each
// signal leads to notify(), which sends the call without blocking and later stores the id from the
// reply in _lastId, so the next notification replaces that one. With a bus address given, the
// object opens a named connection of its own and closes it when destroyed.
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr int kExpireMs = 8000;
}  // namespace

DesktopNotifier::DesktopNotifier(Supervisors& supervisors, QString busAddress, QObject* parent)
    : QObject(parent) {
  if (!busAddress.isEmpty()) {
    // Qt keeps bus connections by name across the process, so a unique name stops two notifiers
    // from sharing, and closing, the same one.
    _connectionName = QStringLiteral("karvo-notify-") + QUuid::createUuid().toString(QUuid::Id128);
    QDBusConnection::connectToBus(busAddress, _connectionName);
  }
  QObject::connect(&supervisors, &Supervisors::tunnelDropped, this,
                   [this] { notify(droppedTitle(), droppedBody()); });
  QObject::connect(&supervisors, &Supervisors::tunnelReturned, this,
                   [this] { notify(returnedTitle(), returnedBody()); });
}

DesktopNotifier::~DesktopNotifier() {
  if (!_connectionName.isEmpty()) QDBusConnection::disconnectFromBus(_connectionName);
}

QString DesktopNotifier::droppedTitle() {
  return QCoreApplication::translate("DesktopNotifier", "VPN temporarily unavailable");
}

QString DesktopNotifier::droppedBody() {
  return QCoreApplication::translate("DesktopNotifier",
                                     "The connection stopped. It will be restored automatically.");
}

QString DesktopNotifier::returnedTitle() {
  return QCoreApplication::translate("DesktopNotifier", "VPN connected again");
}

QString DesktopNotifier::returnedBody() {
  return QCoreApplication::translate("DesktopNotifier", "The connection has been restored.");
}

void DesktopNotifier::notify(const QString& title, const QString& body) {
  // Constructing from a name looks up the connection opened in the constructor; it does not open a
  // new one.
  QDBusConnection bus =
      _connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(_connectionName);
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // D-Bus arguments are typed and positional, so their order and types must stay as they are.
  // _lastId is the id to replace, and its initial 0 replaces nothing.
  call << QCoreApplication::applicationName() << _lastId << QString() << title << body
       << QStringList() << QVariantMap() << kExpireMs;
  // Asynchronous: a missing service answers with an error the watcher drops.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this](QDBusPendingCallWatcher* finished) {
                     const QDBusPendingReply<uint32_t> reply = *finished;
                     // A failed call keeps the previous id, so a later notification still replaces
                     // the last one known to be shown.
                     if (!reply.isError()) _lastId = reply.value();
                     // Deferred because the watcher is still emitting its own signal here. Without
                     // it, watchers would pile up as children until the notifier goes.
                     finished->deleteLater();
                   });
}

}  // namespace karvo
