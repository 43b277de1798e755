// The core's control API as the lab's tests use it: HTTP to 127.0.0.1:9090 inside the client
// namespace with the bearer secret.
#pragma once

#include <string>

#include "http_client.h"

namespace netlab {

class ControlApi {
 public:
  ControlApi(const Namespace& ns, std::string secret) : ns_(ns), secret_(std::move(secret)) {}

  [[nodiscard]] HttpResult get(const std::string& path,
                               std::chrono::milliseconds timeout = 5s) const;
  [[nodiscard]] HttpResult put(const std::string& path, const std::string& jsonBody) const;

 private:
  const Namespace& ns_;
  std::string secret_;
};

}  // namespace netlab
