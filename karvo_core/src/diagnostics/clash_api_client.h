// Plain-HTTP GETs to the core's local control API on 127.0.0.1, authenticated with the control-API
// secret. One connection per request, closed when the answer is read; the time limit comes from
// the injected scheduler, so tests drive it. The secret is sent only when the accepted end of the
// connection belongs to root or to this user (net/loopback_peer.h): another local user may have
// taken the port first.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/scheduler.h"

namespace karvo {

// The request failed: refused, cut, malformed, too large, or over its time limit.
class ClashApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClashApiAnswer {
  int status = 0;
  std::string body;
};

class ClashApiClient {
 public:
  // An answer body larger than this fails (the proxies list of a large catalog is well below).
  static constexpr size_t kMaxBodyBytes = 4 << 20;

  ClashApiClient(Scheduler& scheduler, uint16_t port, std::string secret)
      : _scheduler(&scheduler), _port([port] { return port; }), _secret(std::move(secret)) {}
  // The port asked for before every request: the core listens on the port of the configuration
  // it was last started with.
  ClashApiClient(Scheduler& scheduler, std::function<uint16_t()> port, std::string secret)
      : _scheduler(&scheduler), _port(std::move(port)), _secret(std::move(secret)) {}

  // GET `path` (already percent-encoded where needed) with the query pairs, which are encoded
  // here. Throws ClashApiError when no complete answer arrives within `timeout`.
  [[nodiscard]] QCoro::Task<ClashApiAnswer> get(
      std::string path, std::vector<std::pair<std::string, std::string>> query,
      std::chrono::milliseconds timeout) const;

 private:
  Scheduler* _scheduler;
  std::function<uint16_t()> _port;
  std::string _secret;
};

}  // namespace karvo
