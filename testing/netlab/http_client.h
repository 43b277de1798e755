// A small blocking HTTP/1.1 client over a TCP connection made inside a lab namespace: enough
// for the core's control API and the lab's target. Every step has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "namespace.h"

namespace netlab {

struct HttpResult {
  int status = 0;  // 0 when no complete answer arrived (connect, send or read failed)
  std::string body;
  std::string error;  // why status is 0
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Connects from inside `ns` to `host`:`port` within `timeout`; throws LabError.
[[nodiscard]] UniqueFd connectIn(const Namespace& ns, const std::string& host, uint16_t port,
                                 std::chrono::milliseconds timeout);

// One request with "Connection: close"; reads the answer to its end. Never throws.
[[nodiscard]] HttpResult httpExchange(const Namespace& ns, const std::string& host, uint16_t port,
                                      const HttpRequest& request,
                                      std::chrono::milliseconds timeout = 5s);

}  // namespace netlab
