// Fetching and decoding manifests: redirects under our own control, per-phase time limits with
// abort, strict charset decoding and the mapping of statuses onto outcomes.
#include "manifest/manifest_client.h"

#include <karvo_build_settings.h>

#include <QStringDecoder>
#include <utility>

#include "catalog/catalog_refused.h"
#include "catalog/catalog_verifier.h"

namespace karvo {
namespace {

// An error raised inside a fetch; caught at the top and turned into a ManifestFailure.
class FetchFailed : public std::exception {
 public:
  FetchFailed(ManifestErrorKind kind, std::string message) : error{kind, std::move(message)} {}
  const char* what() const noexcept override { return error.message.c_str(); }
  ManifestError error;
};

// Being [[noreturn]] lets a value-returning function end in this call, as the default branch of
// _interpret does.
[[noreturn]] void fail(ManifestErrorKind kind, std::string message) {
  throw FetchFailed(kind, std::move(message));
}

// Statuses such as 300 and 304 are not in the list, so they go to _interpret and end there as
// unexpected.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QByteArray trimmedLower(QByteArray text) {
  return text.trimmed().toLower();
}

// The media type of a Content-Type value: before any ";", trimmed, lower-cased.
QByteArray mediaTypeOf(const QByteArray& contentType) {
  const qsizetype semicolon = contentType.indexOf(';');
  return trimmedLower(semicolon < 0 ? contentType : contentType.left(semicolon));
}

// The charset parameter of a Content-Type value (quotes removed), or empty.
QByteArray charsetOf(const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  // Part 0 is the media type, so parameters start at 1. The name is compared in lower case and the
  // value keeps its case: `text/html; Charset="UTF-8"` gives `UTF-8`. The first charset parameter
  // wins.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const qsizetype equals = parts[i].indexOf('=');
    if (equals < 0 || trimmedLower(parts[i].left(equals)) != "charset") continue;
    QByteArray value = parts[i].mid(equals + 1).trimmed();
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
      value = value.mid(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// Decodes the body with the charset its Content-Type names (an unknown name counts as none);
// without one as UTF-8 for application/json and as ISO-8859-1 otherwise. Bytes that do not decode
// fail the fetch like a transport error.
std::string decodeBodyText(const QByteArray& bytes, const QByteArray& contentType) {
  // Stateless makes a multi-byte sequence cut off at the end of the body an error instead of input
  // still to be completed. ConvertInitialBom keeps a leading byte-order mark in the text as U+FEFF
  // instead of dropping it.
  constexpr auto flags = QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;
  const QByteArray charset = charsetOf(contentType);
  QStringDecoder decoder;
  if (!charset.isEmpty()) decoder = QStringDecoder(charset.constData(), flags);
  // A default-constructed decoder is invalid too, so this branch serves both a missing charset and
  // a name Qt does not know.
  if (!decoder.isValid()) {
    decoder =
        QStringDecoder(mediaTypeOf(contentType) == "application/json" ? QStringConverter::Utf8
                                                                      : QStringConverter::Latin1,
                       flags);
  }
  // decode() returns a lazy object and the conversion runs when it becomes a QString. Keeping it
  // in an `auto` variable would make the hasError() test below run before any byte was decoded.
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) {
    fail(ManifestErrorKind::transport,
         std::string("the manifest body does not decode as ") + decoder.name());
  }
  return text.toStdString();
}

// nlohmann's parse messages end in "; last read: '...'", a piece of the body; the body may carry
// server credentials, so that piece is not repeated.
std::string parserMessage(const std::string& what) {
  const size_t cut = what.find("; last read:");
  return cut == std::string::npos ? what : what.substr(0, cut);
}

// Whole seconds are shown as seconds: 10000 ms gives "10 seconds", 1500 ms gives "1500 ms".
std::string millisText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::string ManifestError::toString() const {
  std::string_view name = "TransportError";
  // There is no default branch, so a compiler can warn when a new kind is not handled here. The
  // two format kinds share one name, and only the message tells a signed refusal apart.
  switch (kind) {
    case ManifestErrorKind::manifestFormat:
    case ManifestErrorKind::signedManifestRefused:
      name = "ManifestFormatException";
      break;
    case ManifestErrorKind::schemeRefused:
      name = "ManifestSchemeRefused";
      break;
    case ManifestErrorKind::redirect:
      name = "ManifestRedirectError";
      break;
    case ManifestErrorKind::status:
      name = "ManifestStatusError";
      break;
    case ManifestErrorKind::timeout:
      name = "FetchTimeout";
      break;
    case ManifestErrorKind::transport:
      name = "TransportError";
      break;
  }
  return std::string(name) + ": " + message;
}

// What _send keeps of one HTTP answer. The body is already decoded to UTF-8, and a header the
// server did not send is an empty value, the same as one sent empty.
struct ManifestClient::Response {
  int status = 0;
  QByteArray contentType;
  QByteArray location;
  QByteArray hwidLimit;
  std::string body;
};

std::string ManifestClient::defaultEmbeddingDomain() {
  return std::string(settings::addressEmbeddingDomain);
}

ManifestClient::ManifestClient(CatalogTrustStore trustStore, DeviceIdentity identity,
                               EventJournal& journal, const HttpsClient* http,
                               std::chrono::milliseconds timeout, std::string embeddingDomain)
    : _identity(std::move(identity)), _journal(journal), _http(http), _timeout(timeout) {
  // An empty store leaves the member unset, and isSigned() tests just that, so the mode is fixed
  // from here on.
  if (!trustStore.isEmpty()) _trustStore.emplace(std::move(trustStore));
  // _http points either at the caller's client, which must then outlive this object, or at the one
  // owned through _ownHttp.
  if (!_http) {
    _ownHttp = std::make_unique<HttpsClient>(std::move(embeddingDomain));
    _http = _ownHttp.get();
  }
}

ManifestClient::~ManifestClient() = default;

// `url` is taken by value because the coroutine suspends, and a reference to the caller's URL
// could dangle by the time it resumes. The steps below report trouble by throwing; the handlers
// turn that into one ManifestError.
QCoro::Task<ManifestResult> ManifestClient::fetch(QUrl url, FetchDeadline* deadline) {
  // The failure line in the journal names the host the caller asked for, even when a later hop
  // failed.
  const std::string firstHost = url.host().toStdString();
  std::optional<ManifestError> error;
  std::optional<ManifestResult> result;
  try {
    QUrl hop = url;
    int redirects = 0;
    if (hop.scheme() != QStringLiteral("https")) {
      fail(ManifestErrorKind::schemeRefused,
           "the manifest URL is " + hop.scheme().toStdString() + ", not https");
    }
    while (!result) {
      const Response response = co_await _send(hop, deadline);
      _journal.info("catalog GET " + hop.host().toStdString() + ": " +
                    std::to_string(response.status));
      if (!isRedirect(response.status)) {
        result = _interpret(response);
        break;
      }
      // Tested before the redirect is followed: redirects 1 to 3 are followed and the fourth
      // fails, so one fetch sends at most four requests.
      if (redirects == 3) {
        fail(ManifestErrorKind::redirect, "the manifest URL redirects more than 3 times");
      }
      if (response.location.isEmpty()) {
        fail(ManifestErrorKind::redirect, "the manifest redirect has no Location");
      }
      const QUrl next = hop.resolved(QUrl::fromEncoded(response.location));
      // Each target is checked before the loop sends anything to it; the test ahead of the loop
      // covers only the first URL.
      if (next.scheme() != QStringLiteral("https")) {
        fail(ManifestErrorKind::schemeRefused,
             "the manifest URL redirects to " + next.scheme().toStdString() + ", not https");
      }
      ++redirects;
      hop = next;
    }
  } catch (const FetchFailed& e) {
    // FetchFailed and FetchTimeout both derive from std::exception, so the general handler must
    // stay last or it would report them as transport errors.
    error = e.error;
  } catch (const FetchTimeout& e) {
    error = ManifestError{ManifestErrorKind::timeout, e.message()};
  } catch (const SignedManifestRefused& e) {
    error = ManifestError{ManifestErrorKind::signedManifestRefused, e.message()};
  } catch (const ManifestFormatException& e) {
    error = ManifestError{ManifestErrorKind::manifestFormat, e.message()};
  } catch (const std::exception& e) {
    // Anything else that escapes the steps (out of memory while reading, a malformed document
    // the model reader did not expect) still ends as a failure of this fetch.
    error = ManifestError{ManifestErrorKind::transport, e.what()};
  }
  // Exactly one of `error` and `result` is set here, since the loop ends either by storing a
  // result or by throwing.
  if (error) {
    const std::string description =
        error->kind == ManifestErrorKind::timeout     ? std::string("timeout")
        : error->kind == ManifestErrorKind::transport ? error->message
                                                      : error->toString();
    _journal.warn("catalog GET " + firstHost + " failed: " + description);
    co_return ManifestFailure{std::move(*error)};
  }
  co_return std::move(*result);
}

// Performs one hop: sends the request, turns the HTTP client's failures into FetchTimeout or
// FetchFailed, and decodes the body. It does not judge the status, which is left to fetch and
// _interpret.
QCoro::Task<ManifestClient::Response> ManifestClient::_send(QUrl url, FetchDeadline* deadline) {
  // fired() is emitted once, so a deadline that expired before this hop would not trigger the
  // connection made below; it has to be tested here.
  if (deadline && deadline->expired()) throw FetchTimeout(kBudgetExpiredMessage);

  HttpsRequest request;
  request.url = url;
  request.headers = {{"Accept", isSigned() ? "application/jose" : "application/json"},
                     {"User-Agent", std::string(kUserAgent)}};
  for (const auto& [name, value] : _identity.headers()) request.headers.emplace_back(name, value);
  // The two limits add up: at the default of 10 seconds one request may take about 20, and four
  // hops about 80, unless the deadline ends the fetch sooner.
  request.headTimeout = _timeout;
  request.bodyTimeout = _timeout;
  request.maxBodyBytes = kMaxBodyBytes;

  // The shared budget ends the request the moment it runs out.
  HttpsCancel cancel;
  // `cancel` is also the connection's context object, so the connection goes away with it when
  // this coroutine ends and a later expiry cannot reach a destroyed object.
  if (deadline) {
    QObject::connect(deadline, &FetchDeadline::fired, &cancel,
                     [&cancel] { cancel.cancel(kBudgetExpiredMessage); });
  }

  std::optional<HttpsResponse> received;
  try {
    QCoro::Task<HttpsResponse> exchange = _http->get(std::move(request), &cancel);
    received.emplace(co_await std::move(exchange));
  } catch (const HttpsFailure& e) {
    switch (e.kind()) {
      case HttpsFailureKind::headTimeout:
        throw FetchTimeout("the manifest server sent no response head within " +
                           millisText(_timeout));
      case HttpsFailureKind::bodyTimeout:
        throw FetchTimeout("the manifest body did not arrive within " + millisText(_timeout));
      case HttpsFailureKind::cancelled:
        // The only cancel() issued in this function is the deadline's, so a cancelled request is
        // reported as the spent budget.
        throw FetchTimeout(kBudgetExpiredMessage);
      case HttpsFailureKind::bodyTooLong:
        fail(ManifestErrorKind::transport,
             "the manifest body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
      case HttpsFailureKind::transport:
        break;
    }
    fail(ManifestErrorKind::transport, e.what());
  }

  Response response;
  response.status = received->status;
  response.contentType = QByteArray::fromStdString(received->header("Content-Type").value_or(""));
  response.location = QByteArray::fromStdString(received->header("Location").value_or(""));
  response.hwidLimit = QByteArray::fromStdString(received->header("X-Hwid-Limit").value_or(""));
  // Runs whatever the status, so a redirect or a 404 whose body does not decode fails the fetch
  // before its status is looked at.
  response.body = decodeBodyText(QByteArray::fromStdString(received->body), response.contentType);
  co_return response;
}

ManifestResult ManifestClient::_interpret(const Response& response) const {
  switch (response.status) {
    case 200:
      // In signed mode the media type is checked before the body is parsed. Parameters and letter
      // case do not matter, since mediaTypeOf removes the first and lowers the second.
      if (isSigned() && mediaTypeOf(response.contentType) != "application/jose") {
        const CatalogRefused refusal(CatalogRefusal::encoding,
                                     "the server sent an unsigned manifest");
        throw SignedManifestRefused("signed manifest refused: " + refusal.toString());
      }
      return _decode(response.body, !isSigned());
    case 403:
      return ManifestInactive{};
    case 404:
      // The comparison is exact: "True" or "1" gives ManifestNotFound.
      if (response.hwidLimit == "true") return ManifestDeviceLimit{};
      return ManifestNotFound{};
    default:
      fail(ManifestErrorKind::status,
           "unexpected manifest status " + std::to_string(response.status));
  }
}

// `plain` may be false only when the client holds a trust store, because the signed path
// dereferences it. Both callers keep to this: _interpret passes !isSigned(), and decodeCached
// starts its condition with the same test.
ManifestOk ManifestClient::_decode(const std::string& body, bool plain) const {
  if (plain) {
    Json document;
    // Only parse errors are translated here; other JSON errors, such as a wrong type met in
    // fromJson, pass to the caller.
    try {
      document = Json::parse(body);
    } catch (const Json::parse_error& e) {
      throw ManifestFormatException("manifest body is not JSON: " + parserMessage(e.what()));
    }
    if (!document.is_object()) throw ManifestFormatException("manifest body is not a JSON object");
    return ManifestOk{AppManifest::fromJson(document), body, std::nullopt, std::nullopt,
                      std::nullopt};
  }
  std::optional<VerifiedCatalog> verified;
  try {
    verified.emplace(verifyCatalogEnvelope(body, *_trustStore));
  } catch (const CatalogRefused& e) {
    throw SignedManifestRefused("signed manifest refused: " + e.toString());
  }
  const CatalogClaims& claims = verified->claims;
  // `body` keeps the whole envelope rather than the catalog inside it, so decodeCached verifies a
  // stored copy again.
  return ManifestOk{AppManifest::fromJson(*claims.catalog), body, claims.version, claims.issuedAt,
                    claims.expiresAt};
}

std::optional<ManifestOk> ManifestClient::decodeCached(const std::string& text) const {
  // Only the first character counts: in signed mode " {" with a leading space is handled as an
  // envelope. The empty() test keeps front() off an empty string; empty text then fails to decode.
  const bool plain = !isSigned() || (!text.empty() && text.front() == '{');
  try {
    return _decode(text, plain);
  } catch (const ManifestFormatException&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace karvo
