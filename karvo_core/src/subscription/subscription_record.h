// The versioned subscription record kept in secure storage: four immutable variants, each with
// its write revision, and the codec between them and the stored JSON text.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/catalog_envelope.h"

namespace karvo {

// A verified subscription: the manifest URL, the body as fetched (the envelope text in signed
// mode) and the highest catalog version accepted for it.
struct ActiveSubscription {
  int64_t revision = 0;
  std::string url;
  std::string raw;
  std::optional<CatalogVersion> floor;

  bool operator==(const ActiveSubscription&) const = default;
};

// A manifest URL whose manifest has not been verified yet (a failed first import).
struct PendingSubscriptionLink {
  int64_t revision = 0;
  std::string url;

  bool operator==(const PendingSubscriptionLink&) const = default;
};

// Migrated from the storage layout of an older build; still to be re-checked.
struct LegacySubscription {
  int64_t revision = 0;
  std::string url;
  std::optional<std::string> candidate;  // a legacy cached manifest body, unchecked

  bool operator==(const LegacySubscription&) const = default;
};

// The user forgot the subscription.
struct NoSubscription {
  int64_t revision = 0;

  bool operator==(const NoSubscription&) const = default;
};

// One of the four variants. Equal when the same variant with equal revision and fields.
class SubscriptionRecord {
 public:
  using Variant =
      std::variant<ActiveSubscription, PendingSubscriptionLink, LegacySubscription, NoSubscription>;

  SubscriptionRecord(ActiveSubscription value) : _value(std::move(value)) {}       // NOLINT
  SubscriptionRecord(PendingSubscriptionLink value) : _value(std::move(value)) {}  // NOLINT
  SubscriptionRecord(LegacySubscription value) : _value(std::move(value)) {}       // NOLINT
  SubscriptionRecord(NoSubscription value) : _value(value) {}                      // NOLINT

  [[nodiscard]] const Variant& value() const noexcept { return _value; }
  template <typename T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&_value);
  }

  [[nodiscard]] int64_t revision() const noexcept;
  // A copy with another revision and every other field unchanged.
  [[nodiscard]] SubscriptionRecord withRevision(int64_t revision) const;
  // "active", "pending_locator", "legacy_pending" or "empty".
  [[nodiscard]] std::string_view stateName() const noexcept;
  // The manifest URL; none for an empty record.
  [[nodiscard]] std::optional<std::string> url() const;

  // The stored JSON text: schema, revision, state, then the variant's members in a fixed order.
  [[nodiscard]] std::string toJson() const;
  // Decodes stored text; throws SubscriptionRecordCorrupt naming the first member that is wrong.
  [[nodiscard]] static SubscriptionRecord fromJson(std::string_view text);

  bool operator==(const SubscriptionRecord&) const = default;

 private:
  Variant _value;
};

// The stored record cannot be decoded. what() is "subscription record unreadable: " + the part
// that failed: "json", "schema <value>", "revision", "state <value>", "url", "raw", "floor" or
// "candidate".
class SubscriptionRecordCorrupt : public std::exception {
 public:
  explicit SubscriptionRecordCorrupt(std::string part);

  [[nodiscard]] const std::string& part() const noexcept { return _part; }
  [[nodiscard]] const std::string& message() const noexcept { return _message; }
  // "SubscriptionRecordCorrupt: " + message.
  [[nodiscard]] std::string toString() const { return "SubscriptionRecordCorrupt: " + _message; }
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  std::string _part;
  std::string _message;
};

// True when text parses as a URI that has a scheme (the test every stored url must pass).
[[nodiscard]] bool isUriWithScheme(std::string_view text);

}  // namespace karvo
