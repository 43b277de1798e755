// The helper daemon exchange over its Unix-domain stream socket: one connection per request,
// the request written whole, the first answer line read up to its line feed (nothing past it is taken),
// the whole exchange (connect, write, read) bounded by one deadline however the bytes arrive.
#pragma once

#include <chrono>
#include <string>

#include "helper_client.h"

namespace karvo::engine {

class Cancellation;

class SocketTransport : public HelperTransport {
 public:
  static constexpr size_t kMaxSocketPath = 103;
  static constexpr size_t kMaxAnswerLine = 65536;  // without the line feed

  // `cancellation`, when given, ends a blocked exchange early (see Cancellation).
  SocketTransport(std::string socketPath, std::chrono::milliseconds timeout,
                  Cancellation* cancellation = nullptr)
      : socketPath_(std::move(socketPath)), timeout_(timeout), cancellation_(cancellation) {}

  [[nodiscard]] std::string exchange(const std::string& request) override;
  [[nodiscard]] const std::string& socketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
  std::chrono::milliseconds timeout_;
  Cancellation* cancellation_;
};

}  // namespace karvo::engine
