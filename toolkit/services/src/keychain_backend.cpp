// The secure item store over QtKeychain.
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "secure_store_backend.h"

namespace karvo::toolkit::services {

namespace {

// QtKeychain reports a missing Secret Service as NoBackendAvailable, and a collection that stays
// locked (the user dismissed the prompt) as an access error.
StoreOutcome outcomeOf(const QKeychain::Job& job) {
  StoreOutcome out;
  switch (job.error()) {
    case QKeychain::NoError:
      out.status = StoreOutcome::Status::ok;
      return out;
    case QKeychain::EntryNotFound:
      out.status = StoreOutcome::Status::notFound;
      return out;
    case QKeychain::NoBackendAvailable:
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
      out.status = StoreOutcome::Status::unavailable;
      break;
    default:
      out.status = StoreOutcome::Status::failed;
      break;
  }
  out.detail = job.errorString();
  return out;
}

// QtKeychain reports a session bus that cannot be reached, a missing Secret Service and a
// Secret Service without a default collection all as OtherError. This asks the Secret Service
// itself whether its default collection is there and unlocked.
QCoro::Task<bool> secretServiceUsable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"),
      QStringLiteral("/org/freedesktop/secrets/aliases/default"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  constexpr int kProbeTimeoutMs = 5000;
  QDBusPendingCallWatcher watcher(bus.asyncCall(get, kProbeTimeoutMs));
  auto done = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
  co_await done;
  const QDBusPendingReply<QDBusVariant> reply = watcher;
  if (reply.isError()) co_return false;
  co_return !reply.value().variant().toBool();
}

template <typename JobType>
QCoro::Task<StoreOutcome> finish(JobType* job) {
  // A named awaitable: g++ 12 mishandles temporaries inside co_await expressions.
  auto done = qCoro(job, &QKeychain::Job::finished);
  job->start();
  co_await done;
  StoreOutcome out = outcomeOf(*job);
  if (out.status == StoreOutcome::Status::failed) {
    auto probe = secretServiceUsable();
    if (!co_await probe) out.status = StoreOutcome::Status::unavailable;
  }
  if constexpr (std::is_same_v<JobType, QKeychain::ReadPasswordJob>) {
    if (out.status == StoreOutcome::Status::ok) out.value = job->textData();
  }
  job->deleteLater();
  co_return out;
}

}  // namespace

KeychainBackend::KeychainBackend(QString service, QObject* parent)
    : QObject(parent), service_(std::move(service)) {}

QCoro::Task<StoreOutcome> KeychainBackend::readItem(QString key) {
  auto* job = new QKeychain::ReadPasswordJob(service_, this);
  job->setAutoDelete(false);
  job->setKey(key);
  auto task = finish(job);
  co_return co_await task;
}

QCoro::Task<StoreOutcome> KeychainBackend::writeItem(QString key, QString value) {
  auto* job = new QKeychain::WritePasswordJob(service_, this);
  job->setAutoDelete(false);
  job->setKey(key);
  job->setTextData(value);
  auto task = finish(job);
  co_return co_await task;
}

QCoro::Task<StoreOutcome> KeychainBackend::deleteItem(QString key) {
  auto* job = new QKeychain::DeletePasswordJob(service_, this);
  job->setAutoDelete(false);
  job->setKey(key);
  auto task = finish(job);
  co_return co_await task;
}

}  // namespace karvo::toolkit::services
