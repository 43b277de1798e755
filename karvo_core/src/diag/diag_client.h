// Delivers an encoded report to the service that issued the subscription: the report address is
// derived from the manifest URL and its mirrors, tried in order while the transport fails, and the
// service's answer is mapped onto a few outcomes the report screen explains.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "device/device_identity.h"
#include "net/https_client.h"

namespace karvo {

enum class DiagRefusal { unknownKey, rejected, tooOften, moving, unavailable, network };

// "unknownKey", "rejected", "tooOften", "moving", "unavailable", "network".
[[nodiscard]] std::string_view diagRefusalName(DiagRefusal refusal);

struct DiagSent {
  std::string reportId;  // possibly empty
};

struct DiagRefused {
  DiagRefusal refusal = DiagRefusal::unavailable;
  std::optional<int> status;
  std::optional<std::chrono::seconds> retryAfter;
};

using DiagResult = std::variant<DiagSent, DiagRefused>;

// The report URL for a manifest URL ending in /app/KEY: same scheme, host and explicit port, no
// query, path /…/app/diag/KEY. None for any other path.
[[nodiscard]] std::optional<QUrl> diagUrlFor(const QUrl& url);

// The whole seconds of the first "retry-after" header; none for a date, anything else or none.
[[nodiscard]] std::optional<std::chrono::seconds> diagRetryAfter(const HttpHeaders& headers);

// The "id" string of a JSON object body; otherwise empty.
[[nodiscard]] std::string diagReportId(const std::string& body);

// The outcome of one answer of the report service.
[[nodiscard]] DiagResult interpretDiagResponse(const HttpsResponse& response);

class DiagClient {
 public:
  struct Options {
    QStringList manifestBases;  // for the mirror URLs of a manifest URL
    std::chrono::milliseconds headTimeout{20'000};
    std::chrono::milliseconds bodyTimeout{20'000};
  };

  DiagClient(std::shared_ptr<const HttpsClient> http, DeviceIdentity identity, Options options);

  // Posts `body` (gzip bytes) to the report URL of `subscriptionUrl`, then of each mirror, until
  // one answers. Transport failures on every URL give `network`; no usable URL gives `unknownKey`
  // without a request. Redirects are answers, not followed.
  [[nodiscard]] QCoro::Task<DiagResult> send(QString subscriptionUrl, std::string body) const;

  // The report URLs for `subscriptionUrl`, in the order they are tried.
  [[nodiscard]] std::vector<QUrl> reportUrls(const QString& subscriptionUrl) const;

 private:
  std::shared_ptr<const HttpsClient> _http;
  DeviceIdentity _identity;
  Options _options;
};

}  // namespace karvo
