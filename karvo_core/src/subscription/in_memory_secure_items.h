// Secure items kept in memory, for logic tests of everything that stands on the subscription
// store. Every operation completes on a later turn of the event loop, as the keychain's do, so
// concurrent callers interleave as they would against the real store. A test can seed items,
// see the access class each was written with, follow the operations in order and make an
// operation refuse.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "subscription/secure_items.h"

namespace karvo {

class InMemorySecureItems final : public SecureItems {
 public:
  struct Item {
    std::string value;
    ItemAccess access = ItemAccess::whenUnlocked;
  };

  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<> write(std::string key, std::string value, ItemAccess access) override;
  QCoro::Task<> remove(std::string key) override;

  // Seeding and inspection; these act at once and never fail.
  void setItem(const std::string& key, std::string value,
               ItemAccess access = ItemAccess::whenUnlocked);
  [[nodiscard]] const Item* item(const std::string& key) const;
  [[nodiscard]] const std::map<std::string, Item>& items() const noexcept { return _items; }

  // From now on every operation of this kind ("read", "write" or "delete") refuses with
  // SubscriptionStoreException(operation, detail), until clearFailures().
  void failOperation(const std::string& operation, std::string detail);
  void clearFailures() { _failures.clear(); }

  // Every operation attempted, in order, as "read KEY", "write KEY" or "delete KEY".
  [[nodiscard]] const std::vector<std::string>& operations() const noexcept { return _operations; }

 private:
  void _begin(const std::string& operation, const std::string& key);

  std::map<std::string, Item> _items;
  std::map<std::string, std::string> _failures;
  std::vector<std::string> _operations;
};

}  // namespace karvo
