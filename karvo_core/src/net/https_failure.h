// The one error of the outside HTTPS client: every way a request can fail (connection, TLS,
// framing, a cap, a time limit, the caller's cancel) is a transport failure with a short text;
// the kind lets a caller word its own limits.
#pragma once

#include <stdexcept>
#include <string>

namespace karvo {

enum class HttpsFailureKind {
  transport,    // connection, TLS, a malformed or refused response
  headTimeout,  // no complete response head within the head limit
  bodyTimeout,  // the body did not arrive within the body limit
  bodyTooLong,  // the body is longer than the caller's cap
  cancelled,    // the caller cancelled (its own budget ran out)
};

class HttpsFailure : public std::runtime_error {
 public:
  HttpsFailure(HttpsFailureKind kind, const std::string& message)
      : std::runtime_error(message), _kind(kind) {}
  [[nodiscard]] HttpsFailureKind kind() const noexcept { return _kind; }

 private:
  HttpsFailureKind _kind;
};

}  // namespace karvo
