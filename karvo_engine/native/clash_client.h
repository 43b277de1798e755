// The core's local control API (Clash-compatible HTTP on 127.0.0.1): the readiness probe, the
// location switch and the traffic totals. One connection per request; each request ends after at
// most 5 seconds in all, and after 3 seconds without progress. The traffic stream is the one
// long-lived connection: it is opened within the same limits and then read without waiting. Nothing is sent unless the
// accepted end of the connection belongs to root (the daemon's core) or to this user: another
// local user may have bound the port first (net/loopback_peer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace karvo::engine {

class Cancellation;
class ClashConnection;
class ClashChunkStream;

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
  [[nodiscard]] const std::string& secret() const { return secret_; }
  [[nodiscard]] Cancellation* cancellation() const { return cancellation_; }

 private:
  int port_;
  std::string secret_;
  Cancellation* cancellation_;
};

struct TrafficSteps {
  int lines = 0;
  int64_t up = 0;  // summed over the lines, each step taken as 0 when negative
  int64_t down = 0;
};

// The answer to GET /traffic as its bytes arrive, in pieces of any size: the head, a chunked (or
// open-ended) body, and in it one JSON line a second, {"up": n, "down": n}, the bytes moved since
// the line before. Each byte is looked at a bounded number of times, and what is kept is bounded:
// a head of kMaxHead, a chunk-size line of 1 KiB, a line of kMaxLine.
class TrafficDecoder {
 public:
  static constexpr size_t kMaxHead = 65536;
  // A line is a few dozen bytes; a longer one is not the core's.
  static constexpr size_t kMaxLine = 1024;

  TrafficDecoder();
  ~TrafficDecoder();
  TrafficDecoder(const TrafficDecoder&) = delete;
  TrafficDecoder& operator=(const TrafficDecoder&) = delete;

  // The lines `bytes` completed. Throws ClashError: a status other than 2xx (its HTTP error), an
  // answer with a length (a stream has none), a malformed chunk, a line that is not one of steps
  // or is too long.
  [[nodiscard]] TrafficSteps feed(std::string_view bytes);
  // The body's last chunk has come: no line follows.
  [[nodiscard]] bool ended() const;

 private:
  std::unique_ptr<ClashChunkStream> chunks_;
  std::string head_;   // received while the head is incomplete
  std::string lines_;  // decoded, not yet a whole line
  bool headRead_ = false;
  bool chunked_ = false;
};

// The core's byte counters without the connection list: GET /connections once for the running
// totals, then GET /traffic, which sends one line a second with the bytes moved since the line
// before (the same counters the totals add up, closed connections included). The core serialises the list once per stream instead of
// once a second, so a second costs the same whatever number of connections is open.
class TrafficStream {
 public:
  // A line is due every second; this long without one is a stream that no longer works.
  static constexpr std::chrono::milliseconds kLineGap{3000};
  static constexpr size_t kMaxLine = TrafficDecoder::kMaxLine;
  using Steps = TrafficSteps;

  // Blocks until the totals have arrived, within the request limits. Throws ClashError (or the
  // parser's error for totals that are not JSON).
  explicit TrafficStream(const ClashClient& client);
  ~TrafficStream();
  TrafficStream(const TrafficStream&) = delete;
  TrafficStream& operator=(const TrafficStream&) = delete;

  // The core's running totals when the stream began counting.
  [[nodiscard]] ClashTotals baseline() const { return baseline_; }
  // The lines that have arrived since the last call, summed; never waits. Throws ClashError
  // once the stream has ended, sent something that is not a line of steps, or been silent for
  // kLineGap. Steps of the call that throws are lost to the stream; a new baseline has them.
  [[nodiscard]] Steps read();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReadLimit = 65536;  // per read; the rest waits in the socket

  std::unique_ptr<ClashConnection> connection_;
  TrafficDecoder decoder_;
  ClashTotals baseline_;
  Clock::time_point lastLine_;
};

}  // namespace karvo::engine
