// The release download's transport over the one outside HTTPS client.
#pragma once

#include "net/https_client.h"
#include "update/release_transport.h"

namespace karvo {

// The body streams from the client piece by piece, so the download never holds more of it than
// one piece. The client's cap refuses a body longer than the release (from Content-Length before
// reading, or at the first byte past it). The only time limit is the inactivity limit: no byte for
// that long, head or body, fails the request, while a slow but moving download may take as long
// as it needs.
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
