// logind's PrepareForSleep(false) as the end of a sleep.
#include "supervision/sleep_watcher.h"

#include <QDBusConnection>
#include <QUuid>

namespace karvo {

namespace {
constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kInterface[] = "org.freedesktop.login1.Manager";
}  // namespace

SleepWatcher::SleepWatcher(QString busAddress, QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!busAddress.isEmpty()) {
    _connectionName = QStringLiteral("karvo-sleep-") + QUuid::createUuid().toString(QUuid::Id128);
    bus = QDBusConnection::connectToBus(busAddress, _connectionName);
  }
  if (!bus.isConnected()) return;
  // On the system bus only logind's own name may send it; a test bus has no logind, so any sender.
  const QString service = busAddress.isEmpty() ? QString::fromLatin1(kService) : QString();
  _listening = bus.connect(service, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                           SLOT(_prepareForSleep(bool)));
}

SleepWatcher::~SleepWatcher() {
  if (!_connectionName.isEmpty()) QDBusConnection::disconnectFromBus(_connectionName);
}

void SleepWatcher::_prepareForSleep(bool starting) {
  if (!starting) emit wokeUp();
}

}  // namespace karvo
