// The release download's transport over the one outside HTTPS client.
#pragma once

#include "net/https_client.h"
#include "update/release_transport.h"

namespace karvo {

// The client hands over a response whole, so the body is one piece, held in memory up to the
// release's size (the client's cap refuses anything longer, from Content-Length before reading).
// The client has no inactivity limit; its body limit stands in for one: the inactivity limit plus
// one second per 64 KiB, so a stalled body still ends while a slow but moving one can finish.
class HttpsReleaseTransport final : public ReleaseTransport {
 public:
  explicit HttpsReleaseTransport(const HttpsClient& client) : _client(client) {}

  QCoro::Task<std::unique_ptr<ReleaseBody>> get(std::string url,
                                                std::chrono::milliseconds idleLimit,
                                                long long maxBodyBytes) override;

 private:
  const HttpsClient& _client;
};

}  // namespace karvo
