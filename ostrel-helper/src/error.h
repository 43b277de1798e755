// Error values of the daemon. An error is its whole message; a wrapping step puts its own words,
// ": " and the cause in front and keeps the cause so that callers can test for it. No exceptions
// cross this code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ostrel {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause", keeping `cause` reachable through cause().
  static Error wrap(std::string context, Error cause) {
    Error e(context + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // Like wrap, but the result carries the text only (the %v form): the cause is not kept.
  static Error describe(const std::string& context, const Error& cause) {
    return Error(context + ": " + cause.message_);
  }

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has exactly the message `text`.
  [[nodiscard]] bool has(const std::string& text) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == text) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// None when the step succeeded.
using MaybeError = std::optional<Error>;

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] T& value() { return std::get<0>(v_); }
  [[nodiscard]] const T& value() const { return std::get<0>(v_); }
  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace ostrel
