// The item store under the secure-storage service: one secret text per key, reached
// asynchronously. The real one is the user's keychain through QtKeychain; tests use a store in
// memory.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>

namespace karvo::toolkit::services {

struct StoreOutcome {
  enum class Status {
    ok,           // done; `value` holds the text of a read
    notFound,     // no item under the key
    unavailable,  // no secure storage can be reached (no Secret Service, locked collection)
    failed,       // the storage refused or broke
  };
  Status status = Status::ok;
  QString value;
  // What went wrong, for error messages: never the secret itself.
  QString detail;
};

class SecureStoreBackend {
 public:
  virtual ~SecureStoreBackend() = default;
  // Each completes on the main thread.
  virtual QCoro::Task<StoreOutcome> readItem(QString key) = 0;
  virtual QCoro::Task<StoreOutcome> writeItem(QString key, QString value) = 0;
  // Deleting a missing item answers notFound.
  virtual QCoro::Task<StoreOutcome> deleteItem(QString key) = 0;
};

// The user's keychain (Secret Service on Linux, the login keychain on macOS) under one service
// name. Never falls back to storing secrets in a plain file.
class KeychainBackend : public QObject, public SecureStoreBackend {
  Q_OBJECT
 public:
  explicit KeychainBackend(QString service, QObject* parent = nullptr);
  QCoro::Task<StoreOutcome> readItem(QString key) override;
  QCoro::Task<StoreOutcome> writeItem(QString key, QString value) override;
  QCoro::Task<StoreOutcome> deleteItem(QString key) override;

  [[nodiscard]] const QString& service() const { return service_; }

 private:
  QString service_;
};

}  // namespace karvo::toolkit::services
