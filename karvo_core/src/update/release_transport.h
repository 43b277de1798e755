// The HTTP side of the release download: one GET whose body arrives in chunks. The download only
// needs this much, so any bounded HTTPS client can carry it.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace karvo {

// No connection, a refused TLS handshake, a broken stream, or no byte within the inactivity limit.
class ReleaseTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body is longer than the cap the caller gave.
class ReleaseBodyTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReleaseBody {
 public:
  virtual ~ReleaseBody() = default;
  [[nodiscard]] virtual int status() const = 0;
  // The next piece of the body, or none at its end. Throws ReleaseTransportError when the stream
  // breaks or no byte arrives within `idleLimit`. Destroying the body stops reading it.
  [[nodiscard]] virtual QCoro::Task<std::optional<QByteArray>> next(
      std::chrono::milliseconds idleLimit) = 0;
};

class ReleaseTransport {
 public:
  virtual ~ReleaseTransport() = default;
  // Sends a GET with an empty body and no extra headers and waits (at most `idleLimit` of silence)
  // for the response head. Redirects are not followed. A body longer than `maxBodyBytes` ends
  // with ReleaseBodyTooLarge as soon as that shows (from the head's length or the bytes read);
  // every other failure is ReleaseTransportError.
  [[nodiscard]] virtual QCoro::Task<std::unique_ptr<ReleaseBody>> get(
      std::string url, std::chrono::milliseconds idleLimit, long long maxBodyBytes) = 0;
};

}  // namespace karvo
