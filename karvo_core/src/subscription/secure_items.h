// The secure key-value storage the subscription store stands on: text items under keys, read,
// written with an access class, and deleted. Implemented over the platform keychain
// (KeychainSecureItems) and in memory for tests (InMemorySecureItems).
#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>

namespace karvo {

// When the platform may hand an item out. Stores that have no such notion (the Secret Service on
// Linux) keep the item without it.
enum class ItemAccess {
  afterFirstUnlock,  // readable after the first unlock since the machine started
  whenUnlocked,      // readable only while the user's session is unlocked
};

// The secure storage refused an operation. what() is "subscription store: " + operation +
// " refused (" + detail + ")", operation "read", "write" or "delete", detail the platform error's
// code or, when it carries none, the name of its kind. Never holds an item's key or value.
class SubscriptionStoreException : public std::exception {
 public:
  SubscriptionStoreException(std::string operation, std::string detail);

  [[nodiscard]] const std::string& operation() const noexcept { return _operation; }
  [[nodiscard]] const std::string& detail() const noexcept { return _detail; }
  [[nodiscard]] const std::string& message() const noexcept { return _message; }
  // "SubscriptionStoreException: " + message.
  [[nodiscard]] std::string toString() const { return "SubscriptionStoreException: " + _message; }
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _operation;
  std::string _detail;
  std::string _message;
};

class SecureItems {
 public:
  virtual ~SecureItems() = default;

  // The item's text, or none when there is no such item. Throws SubscriptionStoreException
  // ("read").
  virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
  // Creates or replaces the item. Throws SubscriptionStoreException ("write").
  virtual QCoro::Task<> write(std::string key, std::string value, ItemAccess access) = 0;
  // Deletes the item; an item that does not exist is not an error. Throws
  // SubscriptionStoreException ("delete").
  virtual QCoro::Task<> remove(std::string key) = 0;
};

}  // namespace karvo
