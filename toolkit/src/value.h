// The value that crosses a channel: null, bool, integer, double, string, list or map. Integers
// are held as the native 64-bit integer whatever width they travelled with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace karvo::toolkit {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}                             // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                             // NOLINT(google-explicit-constructor)
  Value(int i) : v_(int64_t{i}) {}                     // NOLINT(google-explicit-constructor)
  Value(int64_t i) : v_(i) {}                          // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                           // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}           // NOLINT(google-explicit-constructor)
  Value(List l) : v_(std::move(l)) {}                  // NOLINT(google-explicit-constructor)
  Value(Map m) : v_(std::move(m)) {}                   // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  [[nodiscard]] bool isBool() const { return std::holds_alternative<bool>(v_); }
  [[nodiscard]] bool isInt() const { return std::holds_alternative<int64_t>(v_); }
  [[nodiscard]] bool isDouble() const { return std::holds_alternative<double>(v_); }
  [[nodiscard]] bool isString() const { return std::holds_alternative<std::string>(v_); }
  [[nodiscard]] bool isList() const { return std::holds_alternative<List>(v_); }
  [[nodiscard]] bool isMap() const { return std::holds_alternative<Map>(v_); }

  // Accessors; calling one for another type throws std::bad_variant_access.
  [[nodiscard]] bool asBool() const { return std::get<bool>(v_); }
  [[nodiscard]] int64_t asInt() const { return std::get<int64_t>(v_); }
  [[nodiscard]] double asDouble() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(v_); }
  [[nodiscard]] const List& asList() const { return std::get<List>(v_); }
  [[nodiscard]] const Map& asMap() const { return std::get<Map>(v_); }

  // The member `key` of a map, or nullptr when this is no map or has no such member.
  [[nodiscard]] const Value* find(const std::string& key) const;

  [[nodiscard]] const Storage& storage() const { return v_; }

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  Storage v_;
};

// A readable rendering for test failures and logs (JSON-like).
std::string toDebugString(const Value& value);

}  // namespace karvo::toolkit
