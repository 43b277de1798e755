// HTTPS client transport for the release download: caps, limits and failure mapping.
#include "update/https_release_transport.h"

#include <algorithm>

namespace karvo {

namespace {

[[noreturn]] void rethrow(const HttpsFailure& failure) {
  if (failure.kind() == HttpsFailureKind::bodyTooLong) throw ReleaseBodyTooLarge(failure.what());
  throw ReleaseTransportError(failure.what());
}

class StreamedBody final : public ReleaseBody {
 public:
  explicit StreamedBody(std::unique_ptr<HttpsStream> stream) : _stream(std::move(stream)) {}
  int status() const override { return _stream->status(); }
  // The stream has its idle limit from the request; the argument is the same limit.
  QCoro::Task<std::optional<QByteArray>> next(std::chrono::milliseconds) override {
    std::optional<std::string> piece;
    try {
      auto reading = _stream->next();
      piece = co_await std::move(reading);
    } catch (const HttpsFailure& failure) {
      rethrow(failure);
    }
    if (!piece) co_return std::nullopt;
    co_return QByteArray::fromStdString(*piece);
  }

 private:
  std::unique_ptr<HttpsStream> _stream;
};

}  // namespace

QCoro::Task<std::unique_ptr<ReleaseBody>> HttpsReleaseTransport::get(
    std::string url, std::chrono::milliseconds idleLimit, long long maxBodyBytes) {
  HttpsRequest request;
  request.url = QUrl(QString::fromStdString(url), QUrl::StrictMode);
  // The head comes within one inactivity limit; the body has no total limit, only inactivity.
  request.headTimeout = idleLimit;
  request.bodyTimeout = std::chrono::milliseconds::zero();
  request.idleTimeout = idleLimit;
  request.maxBodyBytes = static_cast<size_t>(std::max(0LL, maxBodyBytes));
  std::unique_ptr<HttpsStream> stream;
  try {
    // Made outside the co_await: GCC 12 destroys a co_await's argument temporaries twice.
    auto task = _client.open(std::move(request));
    stream = co_await std::move(task);
  } catch (const HttpsFailure& failure) {
    rethrow(failure);
  }
  co_return std::make_unique<StreamedBody>(std::move(stream));
}

}  // namespace karvo
