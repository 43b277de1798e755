// Secure storage: short secret texts under string keys in the user's keychain.
//
// Channel "karvo/secure_storage" (method channel); every key is a string argument "key".
//   "read"      {"key"}           → the stored text, or null when there is none
//   "write"     {"key", "value"}  → null
//   "delete"    {"key"}           → null (also when there was nothing to delete)
//   "readAll"   no arguments      → map of every stored key to its text
//   "deleteAll" no arguments      → null
// Errors (details null):
//   ("bad_args", …)     a key that is missing, empty, longer than kMaxKeyBytes, contains a
//                       control character or is the reserved index key; a value that is missing
//                       or longer than kMaxValueBytes
//   ("unavailable", …)  no secure storage can be reached (no Secret Service, locked keychain)
//   ("failed", …)       the storage refused the operation
// No message ever contains a stored value.
//
// Calls run one at a time in arrival order, each answered when its keychain work has finished.
// The keychain cannot list items, so the plugin keeps the list of its keys in one more item (the
// index) to serve readAll and deleteAll. The index is updated before a write and after a delete,
// so it never misses a stored key; keys it names that have no item are skipped.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <optional>

#include "method_channel.h"
#include "plugin_registry.h"
#include "secure_store_backend.h"

namespace karvo::toolkit::services {

inline constexpr char kSecureStorageChannel[] = "karvo/secure_storage";
inline constexpr char kSecureStorageIndexKey[] = "karvo.secure_storage.index";
inline constexpr qsizetype kMaxKeyBytes = 256;
inline constexpr qsizetype kMaxValueBytes = 1024 * 1024;

// The keychain service name of this application's items.
[[nodiscard]] QString secureStorageServiceName();

class SecureStoragePlugin : public QObject, public Plugin {
  Q_OBJECT
 public:
  // The backend is owned by the plugin; work still waiting on it when the plugin goes away is
  // abandoned with it.
  explicit SecureStoragePlugin(std::unique_ptr<SecureStoreBackend> backend,
                               QObject* parent = nullptr);
  ~SecureStoragePlugin() override;

  [[nodiscard]] std::string name() const override { return "SecureStoragePlugin"; }
  void registerWith(BinaryMessenger& platform) override;

 private:
  struct Request {
    std::string method;
    QString key;
    QString value;
    MethodResultSink result;
  };
  void _handle(const MethodCall& call, const MethodResultSink& result);
  QCoro::Task<void> _drain();
  QCoro::Task<void> _perform(Request request);
  struct Index {
    StoreOutcome outcome;
    QStringList keys;
  };
  QCoro::Task<Index> _readIndex();
  QCoro::Task<StoreOutcome> _writeIndex(QStringList keys);

  std::unique_ptr<SecureStoreBackend> backend_;
  BinaryMessenger* platform_ = nullptr;
  std::deque<Request> queue_;
  bool draining_ = false;
};

}  // namespace karvo::toolkit::services
