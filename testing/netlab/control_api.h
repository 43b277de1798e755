// The core's control API as the lab's tests use it: HTTP to 127.0.0.1 inside the client namespace
// with the bearer secret, on the port of the configuration the core runs (the lab's sessions use
// the default port; the app's tunnel controller picks one per start).
#pragma once

#include <cstdint>
#include <string>

#include "http_client.h"
#include "lab_topology.h"

namespace netlab {

class ControlApi {
 public:
  ControlApi(const Namespace& ns, std::string secret, uint16_t port = kControlPort)
      : ns_(ns), secret_(std::move(secret)), port_(port) {}

  [[nodiscard]] HttpResult get(const std::string& path,
                               std::chrono::milliseconds timeout = 5s) const;
  [[nodiscard]] HttpResult put(const std::string& path, const std::string& jsonBody) const;

 private:
  const Namespace& ns_;
  std::string secret_;
  uint16_t port_;
};

}  // namespace netlab
