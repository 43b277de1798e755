// The core's local control API (Clash-compatible HTTP on 127.0.0.1): the readiness probe, the
// location switch and the traffic totals. One connection per request; each request ends after at
// most 5 seconds in all, and after 3 seconds without progress. Nothing is sent unless the
// accepted end of the connection belongs to root (the daemon's core) or to this user: another
// local user may have bound the port first (net/loopback_peer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace karvo::engine {

class Cancellation;

class ClashError : public std::runtime_error {
 public:
  enum class Kind { http, transport, badReply };

  [[nodiscard]] static ClashError http(int status) {
    return ClashError(Kind::http, "clash api: HTTP " + std::to_string(status), status);
  }
  [[nodiscard]] static ClashError transport(const std::string& text) {
    return ClashError(Kind::transport, "clash api: " + text, 0);
  }
  [[nodiscard]] static ClashError badReply() {
    return ClashError(Kind::badReply, "clash api: unreadable reply", 0);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int status() const { return status_; }

 private:
  ClashError(Kind kind, const std::string& description, int status)
      : std::runtime_error(description), kind_(kind), status_(status) {}
  Kind kind_;
  int status_;
};

struct ClashTotals {
  int64_t up = 0;
  int64_t down = 0;
};

class ClashClient {
 public:
  static constexpr std::chrono::milliseconds kIdleTimeout{3000};
  static constexpr std::chrono::milliseconds kOverallTimeout{5000};
  static constexpr size_t kMaxReply = 16 * 1024 * 1024;

  // `secret` empty sends no authorisation header.
  ClashClient(int port, std::string secret, Cancellation* cancellation = nullptr)
      : port_(port), secret_(std::move(secret)), cancellation_(cancellation) {}

  // The answer body of a 2xx answer. Throws ClashError.
  [[nodiscard]] std::string request(const std::string& method, const std::string& path,
                                    const std::optional<std::string>& body = std::nullopt) const;
  // The running totals from GET /connections. An answer that is not JSON throws the parser's
  // text; one that is not an object, or lacks either numeric total, is an unreadable reply (a
  // reading of 0 would move the statistics baseline and report the whole total as one second).
  [[nodiscard]] ClashTotals totals() const;

  [[nodiscard]] int port() const { return port_; }

 private:
  int port_;
  std::string secret_;
  Cancellation* cancellation_;
};

}  // namespace karvo::engine
