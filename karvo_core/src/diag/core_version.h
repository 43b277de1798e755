// The proxy core's version, asked of its control API on the loopback interface. Plain HTTP to
// 127.0.0.1 only (the API listens nowhere else), bounded like the outside client: one request, a
// capped head and body, one time limit for the whole exchange. The request (and with it the secret)
// goes out only when the accepted end belongs to root or to this user (net/loopback_peer.h).
#pragma once

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace karvo {

struct CoreVersionQuery {
  uint16_t port = 9090;  // the port of the configuration the core was started with
  std::string secret;  // the control API's bearer secret
  std::chrono::milliseconds limit{3000};
};

// GET /version with "authorization: Bearer SECRET". A 200 whose body is a JSON object with a
// non-empty string "version" gives it; anything else, failures and the time limit included,
// gives none. Never throws.
[[nodiscard]] QCoro::Task<std::optional<std::string>> coreVersion(CoreVersionQuery query);

}  // namespace karvo
