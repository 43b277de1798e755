// The subscription store: the subscription record, the device identifier and the local control
// API's secret in secure storage, with the migration of older builds' items and revision-checked
// replacements. SubscriptionStore is what the subscription provider works against;
// SecureSubscriptionStore implements it over SecureItems (the keychain, or memory in tests).
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "subscription/in_memory_secure_items.h"
#include "subscription/secure_items.h"
#include "subscription/subscription_record.h"

namespace karvo {

// Item keys. The legacy ones are only read and deleted.
inline constexpr const char* kSubscriptionItem = "karvo.subscription";
inline constexpr const char* kDeviceIdItem = "karvo.device_id";
inline constexpr const char* kClashSecretItem = "karvo.clash_secret";
inline constexpr const char* kLegacyManifestUrlItems[] = {"karvo.manifest_url",
                                                          "ostrel.manifest_url"};
inline constexpr const char* kLegacyCachedManifestItems[] = {"karvo.cached_manifest",
                                                             "ostrel.cached_manifest"};

// A compare-and-swap lost: the stored record's revision is not the one expected. what() is
// "subscription store: record moved on (expected revision E, found F)", none written as null.
class SubscriptionStoreConflict : public std::exception {
 public:
  SubscriptionStoreConflict(std::optional<int64_t> expected, std::optional<int64_t> found);

  [[nodiscard]] std::optional<int64_t> expected() const noexcept { return _expected; }
  [[nodiscard]] std::optional<int64_t> found() const noexcept { return _found; }
  [[nodiscard]] const std::string& message() const noexcept { return _message; }
  // "SubscriptionStoreConflict: " + message.
  [[nodiscard]] std::string toString() const { return "SubscriptionStoreConflict: " + _message; }
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::optional<int64_t> _expected;
  std::optional<int64_t> _found;
  std::string _message;
};

// Storage failures raise SubscriptionStoreException, undecodable records
// SubscriptionRecordCorrupt, lost races SubscriptionStoreConflict. Nothing is repaired or deleted
// on corruption. Callers keep the store alive until its tasks have completed.
class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;

  // The stored record, or the record migrated from an older build's items, or none.
  virtual QCoro::Task<std::optional<SubscriptionRecord>> readRecord() = 0;
  // Writes the record with a revision above the stored one (or its own when that is higher) and
  // returns it as written.
  virtual QCoro::Task<SubscriptionRecord> replaceRecordNext(SubscriptionRecord record) = 0;
  // Writes the record unchanged when the stored revision is `expected` (none: no record);
  // otherwise raises SubscriptionStoreConflict.
  virtual QCoro::Task<> replaceRecordIf(SubscriptionRecord record,
                                        std::optional<int64_t> expected) = 0;

  virtual QCoro::Task<std::optional<std::string>> readDeviceId() = 0;
  virtual QCoro::Task<> writeDeviceId(std::string id) = 0;
  virtual QCoro::Task<std::optional<std::string>> readClashSecret() = 0;
  virtual QCoro::Task<> writeClashSecret(std::string secret) = 0;

  // The stored record's url; none for no record and for an empty one.
  virtual QCoro::Task<std::optional<std::string>> readManifestUrl() = 0;
};

class SecureSubscriptionStore : public SubscriptionStore {
 public:
  // Over the platform keychain under the app's service name.
  SecureSubscriptionStore();
  // Over the given items. Must be created on the application's main thread (the one that owns
  // the event loop the storage answers on); elsewhere it throws std::logic_error.
  explicit SecureSubscriptionStore(std::shared_ptr<SecureItems> items);

  QCoro::Task<std::optional<SubscriptionRecord>> readRecord() override;
  QCoro::Task<SubscriptionRecord> replaceRecordNext(SubscriptionRecord record) override;
  QCoro::Task<> replaceRecordIf(SubscriptionRecord record,
                                std::optional<int64_t> expected) override;

  QCoro::Task<std::optional<std::string>> readDeviceId() override;
  QCoro::Task<> writeDeviceId(std::string id) override;
  QCoro::Task<std::optional<std::string>> readClashSecret() override;
  QCoro::Task<> writeClashSecret(std::string secret) override;

  QCoro::Task<std::optional<std::string>> readManifestUrl() override;

  // Set until the first record write of this store has removed the older builds' items.
  [[nodiscard]] bool legacyMigrationPending() const noexcept { return _legacyPending; }

 private:
  QCoro::Task<> _writeRecord(SubscriptionRecord record);

  std::shared_ptr<SecureItems> _items;
  bool _legacyPending = true;
};

// The subscription store over InMemorySecureItems: the same algorithms as the keychain store,
// with the items open to a test.
class InMemorySubscriptionStore final : public SecureSubscriptionStore {
 public:
  InMemorySubscriptionStore()
      : InMemorySubscriptionStore(std::make_shared<InMemorySecureItems>()) {}

  [[nodiscard]] InMemorySecureItems& items() noexcept { return *_memory; }
  // For a second store over the same items: a writer outside this store's own order.
  [[nodiscard]] std::shared_ptr<InMemorySecureItems> sharedItems() const noexcept {
    return _memory;
  }

 private:
  explicit InMemorySubscriptionStore(std::shared_ptr<InMemorySecureItems> memory)
      : SecureSubscriptionStore(memory), _memory(std::move(memory)) {}

  std::shared_ptr<InMemorySecureItems> _memory;
};

}  // namespace karvo
