// The report client: URLs from the manifest URL and its mirrors, one bounded POST per URL.
#include "diag/diag_client.h"

#include <QCoroTask>
#include <charconv>
#include <nlohmann/json.hpp>

#include "subscription/deep_link.h"

namespace karvo {
namespace {

// What a report answer may hold: a small JSON object at most.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

std::string_view diagRefusalName(DiagRefusal refusal) {
  switch (refusal) {
    case DiagRefusal::unknownKey:
      return "unknownKey";
    case DiagRefusal::rejected:
      return "rejected";
    case DiagRefusal::tooOften:
      return "tooOften";
    case DiagRefusal::moving:
      return "moving";
    case DiagRefusal::unavailable:
      return "unavailable";
    case DiagRefusal::network:
      return "network";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks a case.
  return "unavailable";
}

std::optional<QUrl> diagUrlFor(const QUrl& url) {
  const QStringList segments = url.path().split(QLatin1Char('/'));
  // The path's first segment is the empty one before the leading "/".
  if (segments.size() < 3 || segments.last().isEmpty() ||
      segments[segments.size() - 2] != QLatin1String("app")) {
    return std::nullopt;
  }
  // Everything but the key is kept and "diag" goes in before it: "/s/app/K1" splits into "", "s",
  // "app", "K1" and comes out as "/s/app/diag/K1".
  QStringList path = segments.mid(0, segments.size() - 1);
  path << QStringLiteral("diag") << segments.last();
  QUrl out;
  // Built up from an empty URL, so user info and fragment of the manifest URL are left behind as
  // well as its query.
  out.setScheme(url.scheme());
  out.setHost(url.host());
  if (url.port() != -1) out.setPort(url.port());
  out.setPath(path.join(QLatin1Char('/')));
  return out;
}

std::optional<std::chrono::seconds> diagRetryAfter(const HttpHeaders& headers) {
  const std::optional<std::string> value = headerValue(headers, "retry-after");
  if (!value) return std::nullopt;
  const QByteArray trimmed = QByteArray::fromStdString(*value).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  long long seconds = 0;
  // from_chars stops at the first character that is not part of the number, so the check of `end`
  // is what rejects "120s". It skips no leading spaces, hence the trimming, and it accepts a minus
  // sign, hence the check for negatives. A number too large for long long comes back as an error
  // and gives none.
  const auto [end, error] =
      std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
  if (error != std::errc() || end != trimmed.data() + trimmed.size() || seconds < 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

std::string diagReportId(const std::string& body) {
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_string()) return {};
  return id->get<std::string>();
}

// Only 200 counts as sent, and it does so even when the body has no usable id. Statuses without a
// case of their own, redirects included, become `unavailable` and keep their number in `status`.
DiagResult interpretDiagResponse(const HttpsResponse& response) {
  const int status = response.status;
  switch (status) {
    case 200:
      return DiagSent{diagReportId(response.body)};
    case 400:
    case 413:
      return DiagRefused{DiagRefusal::rejected, status, std::nullopt};
    case 404:
      return DiagRefused{DiagRefusal::unknownKey, status, std::nullopt};
    case 409:
      return DiagRefused{DiagRefusal::moving, status, diagRetryAfter(response.headers)};
    case 429:
      return DiagRefused{DiagRefusal::tooOften, status, std::nullopt};
    default:
      return DiagRefused{DiagRefusal::unavailable, status, std::nullopt};
  }
}

DiagClient::DiagClient(std::shared_ptr<const HttpsClient> http, DeviceIdentity identity,
                       Options options)
    : _http(std::move(http)), _identity(std::move(identity)), _options(std::move(options)) {}

// The subscription's own URL comes first, then the mirrors. A candidate that is invalid, has a
// scheme not allowed for manifests or does not end in /app/KEY is skipped silently, so the result
// may be empty.
std::vector<QUrl> DiagClient::reportUrls(const QString& subscriptionUrl) const {
  QStringList candidates{subscriptionUrl};
  candidates += deep_link::alternateManifestUrls(subscriptionUrl, _options.manifestBases);
  std::vector<QUrl> urls;
  for (const QString& candidate : candidates) {
    const QUrl url(candidate);
    if (!url.isValid() || !deep_link::isAllowedManifestScheme(url)) continue;
    if (std::optional<QUrl> report = diagUrlFor(url)) urls.push_back(std::move(*report));
  }
  return urls;
}

// The arguments are taken by value because the coroutine may still need them after the caller's
// originals are gone. The members are read across suspensions, so the client must outlive the
// task.
QCoro::Task<DiagResult> DiagClient::send(QString subscriptionUrl, std::string body) const {
  const std::vector<QUrl> urls = reportUrls(subscriptionUrl);
  if (urls.empty()) co_return DiagRefused{DiagRefusal::unknownKey, std::nullopt, std::nullopt};
  for (const QUrl& url : urls) {
    // A fresh request for each URL, since sending moves it away; `body` is copied into it and so
    // is still there for the next try.
    HttpsRequest request;
    request.url = url;
    request.method = "POST";
    request.body = body;
    // Nothing is compressed here: the Content-Encoding header is true only if the caller passes
    // bytes that are already gzip, such as those of encodeDiagReport.
    request.headers = {{"Content-Type", "application/json"},
                       {"Content-Encoding", "gzip"},
                       {"Accept", "application/json"},
                       {"User-Agent", "KARVO/1.0 (+karvo-app)"}};
    for (auto& header : _identity.headers()) request.headers.push_back(std::move(header));
    request.headTimeout = _options.headTimeout;
    request.bodyTimeout = _options.bodyTimeout;
    request.maxBodyBytes = kMaxAnswerBytes;
    try {
      const HttpsResponse response = co_await _http->send(std::move(request));
      // Any HTTP answer ends the loop, a refusal too; only an HttpsFailure leads on to the next
      // URL.
      co_return interpretDiagResponse(response);
    } catch (const HttpsFailure&) {
      // The transport failed here: the next URL may still answer.
    }
  }
  co_return DiagRefused{DiagRefusal::network, std::nullopt, std::nullopt};
}

}  // namespace karvo
