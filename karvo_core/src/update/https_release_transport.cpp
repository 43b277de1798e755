// HTTPS client transport for the release download: caps, limits and failure mapping.
#include "update/https_release_transport.h"

namespace karvo {

namespace {

class WholeBody final : public ReleaseBody {
 public:
  WholeBody(int status, std::string body) : _status(status), _body(std::move(body)) {}
  int status() const override { return _status; }
  QCoro::Task<std::optional<QByteArray>> next(std::chrono::milliseconds) override {
    if (_given) co_return std::nullopt;
    _given = true;
    if (_body.empty()) co_return std::nullopt;
    co_return QByteArray::fromStdString(std::exchange(_body, {}));
  }

 private:
  int _status;
  std::string _body;
  bool _given = false;
};

}  // namespace

QCoro::Task<std::unique_ptr<ReleaseBody>> HttpsReleaseTransport::get(
    std::string url, std::chrono::milliseconds idleLimit, long long maxBodyBytes) {
  HttpsRequest request;
  request.url = QUrl(QString::fromStdString(url), QUrl::StrictMode);
  request.headTimeout = idleLimit;
  const long long perSecond = 64 * 1024;
  request.bodyTimeout = idleLimit + std::chrono::seconds(std::max(0LL, maxBodyBytes) / perSecond);
  request.maxBodyBytes = static_cast<size_t>(std::max(0LL, maxBodyBytes));
  HttpsResponse response;
  try {
    // Made outside the co_await: GCC 12 destroys a co_await's argument temporaries twice.
    auto task = _client.get(std::move(request));
    response = co_await std::move(task);
  } catch (const HttpsFailure& failure) {
    if (failure.kind() == HttpsFailureKind::bodyTooLong) throw ReleaseBodyTooLarge(failure.what());
    throw ReleaseTransportError(failure.what());
  }
  co_return std::make_unique<WholeBody>(response.status, std::move(response.body));
}

}  // namespace karvo
