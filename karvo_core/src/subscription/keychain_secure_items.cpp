// QtKeychain jobs awaited as coroutines; job errors become SubscriptionStoreException with the
// name of the error's kind (QtKeychain hands out no platform code). The job's error string is
// never used: it is platform text that this code does not control.
#include "subscription/keychain_secure_items.h"

#include <karvo_build_settings.h>
#include <qt6keychain/keychain.h>

#include <coroutine>
#include <memory>

namespace karvo {

namespace {

// Starts the job once the coroutine is suspended and resumes it after the job's finished signal
// has returned, so the job may be deleted right after the co_await.
struct JobAwaiter {
  QKeychain::Job* job;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    QObject::connect(
        job, &QKeychain::Job::finished, job, [handle](QKeychain::Job*) { handle.resume(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    job->start();
  }
  void await_resume() const noexcept {}
};

std::string errorKindName(QKeychain::Error error) {
  switch (error) {
    case QKeychain::NoError:
      return "NoError";
    case QKeychain::EntryNotFound:
      return "EntryNotFound";
    case QKeychain::CouldNotDeleteEntry:
      return "CouldNotDeleteEntry";
    case QKeychain::AccessDeniedByUser:
      return "AccessDeniedByUser";
    case QKeychain::AccessDenied:
      return "AccessDenied";
    case QKeychain::NoBackendAvailable:
      return "NoBackendAvailable";
    case QKeychain::NotImplemented:
      return "NotImplemented";
    case QKeychain::OtherError:
      return "OtherError";
  }
  return "error " + std::to_string(static_cast<int>(error));
}

template <typename JobType>
std::unique_ptr<JobType> makeJob(const QString& service, const std::string& key) {
  auto job = std::make_unique<JobType>(service);
  job->setAutoDelete(false);
  // Never fall back to a plain-text settings file when no keychain answers.
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  return job;
}

}  // namespace

QString defaultKeychainServiceName() {
  return QString::fromUtf8(settings::appBundleIdentifier.data(),
                           static_cast<qsizetype>(settings::appBundleIdentifier.size()));
}

KeychainSecureItems::KeychainSecureItems(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<std::string>> KeychainSecureItems::read(std::string key) {
  auto job = makeJob<QKeychain::ReadPasswordJob>(_service, key);
  co_await JobAwaiter{job.get()};
  switch (job->error()) {
    case QKeychain::NoError:
      co_return job->textData().toStdString();
    case QKeychain::EntryNotFound:
      co_return std::nullopt;
    default:
      throw SubscriptionStoreException("read", errorKindName(job->error()));
  }
}

QCoro::Task<> KeychainSecureItems::write(std::string key, std::string value, ItemAccess) {
  auto job = makeJob<QKeychain::WritePasswordJob>(_service, key);
  job->setTextData(QString::fromStdString(value));
  co_await JobAwaiter{job.get()};
  if (job->error() != QKeychain::NoError) {
    throw SubscriptionStoreException("write", errorKindName(job->error()));
  }
}

QCoro::Task<> KeychainSecureItems::remove(std::string key) {
  auto job = makeJob<QKeychain::DeletePasswordJob>(_service, key);
  co_await JobAwaiter{job.get()};
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    throw SubscriptionStoreException("delete", errorKindName(job->error()));
  }
}

}  // namespace karvo
