// Fetching and decoding manifests: redirects under our own control, per-phase time limits with
// abort, strict charset decoding and the mapping of statuses onto outcomes.
#include "manifest/manifest_client.h"

#include <karvo_build_settings.h>

#include <QNetworkReply>
#include <QStringDecoder>
#include <QTimer>
#include <utility>

#include "catalog/catalog_refused.h"
#include "catalog/catalog_verifier.h"
#include "manifest/fetch_request.h"
#include "manifest/fetch_wakeup.h"

namespace karvo {
namespace {

// An error raised inside a fetch; caught at the top and turned into a ManifestFailure.
class FetchFailed : public std::exception {
 public:
  FetchFailed(ManifestErrorKind kind, std::string message) : error{kind, std::move(message)} {}
  const char* what() const noexcept override { return error.message.c_str(); }
  ManifestError error;
};

[[noreturn]] void fail(ManifestErrorKind kind, std::string message) {
  throw FetchFailed(kind, std::move(message));
}

// Aborts a reply that has not finished (Qt then closes its connection, so a head that would have
// come late is never read) and deletes it once control is back in the event loop.
struct ReplyCloser {
  void operator()(QNetworkReply* reply) const {
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
  }
};
using ReplyHandle = std::unique_ptr<QNetworkReply, ReplyCloser>;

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
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const qsizetype equals = parts[i].indexOf('=');
    if (equals < 0 || trimmedLower(parts[i].left(equals)) != "charset") continue;
    QByteArray value = parts[i].mid(equals + 1).trimmed();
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
  constexpr auto flags = QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;
  const QByteArray charset = charsetOf(contentType);
  QStringDecoder decoder;
  if (!charset.isEmpty()) decoder = QStringDecoder(charset.constData(), flags);
  if (!decoder.isValid()) {
    decoder =
        QStringDecoder(mediaTypeOf(contentType) == "application/json" ? QStringConverter::Utf8
                                                                      : QStringConverter::Latin1,
                       flags);
  }
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) {
    fail(ManifestErrorKind::transport,
         std::string("the manifest body does not decode as ") + decoder.name());
  }
  return text.toStdString();
}

bool isTransportError(QNetworkReply::NetworkError error) {
  // Codes 1-199 are connection, TLS and proxy failures, 300-399 protocol failures; 200-299 and
  // 400-499 only restate the HTTP status, which is judged on its own.
  const int code = static_cast<int>(error);
  return (code > 0 && code < 200) || (code >= 300 && code < 400);
}

// The HTTP client's message with the URL's path and query removed: they carry the access key.
std::string scrubbedError(QString text, const QUrl& url, const QUrl& target) {
  for (const QUrl& u : {url, target}) {
    for (const QString& full :
         {u.toString(), u.toString(QUrl::FullyEncoded), u.toDisplayString()}) {
      if (!full.isEmpty()) text.replace(full, u.scheme() + QStringLiteral("://") + u.host());
    }
    for (const QString& part :
         {u.path(QUrl::FullyEncoded), u.path(), u.query(QUrl::FullyEncoded), u.query()}) {
      if (part.size() > 1) text.replace(part, QString());
    }
  }
  return text.toStdString();
}

// nlohmann's parse messages end in "; last read: '...'", a piece of the body; the body may carry
// server credentials, so that piece is not repeated.
std::string parserMessage(const std::string& what) {
  const size_t cut = what.find("; last read:");
  return cut == std::string::npos ? what : what.substr(0, cut);
}

std::string millisText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

std::string ManifestError::toString() const {
  std::string_view name = "TransportError";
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
                               EventJournal& journal, QNetworkAccessManager* network,
                               std::chrono::milliseconds timeout, std::string embeddingDomain)
    : _identity(std::move(identity)),
      _journal(journal),
      _network(network),
      _timeout(timeout),
      _embeddingDomain(std::move(embeddingDomain)) {
  if (!trustStore.isEmpty()) _trustStore.emplace(std::move(trustStore));
  if (!_network) {
    _ownNetwork = std::make_unique<QNetworkAccessManager>();
    _network = _ownNetwork.get();
  }
}

ManifestClient::~ManifestClient() = default;

QCoro::Task<ManifestResult> ManifestClient::fetch(QUrl url, FetchDeadline* deadline) {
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
      if (redirects == 3) {
        fail(ManifestErrorKind::redirect, "the manifest URL redirects more than 3 times");
      }
      if (response.location.isEmpty()) {
        fail(ManifestErrorKind::redirect, "the manifest redirect has no Location");
      }
      const QUrl next = hop.resolved(QUrl::fromEncoded(response.location));
      if (next.scheme() != QStringLiteral("https")) {
        fail(ManifestErrorKind::schemeRefused,
             "the manifest URL redirects to " + next.scheme().toStdString() + ", not https");
      }
      ++redirects;
      hop = next;
    }
  } catch (const FetchFailed& e) {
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

QCoro::Task<ManifestClient::Response> ManifestClient::_send(QUrl url, FetchDeadline* deadline) {
  if (deadline && deadline->expired()) throw FetchTimeout(kBudgetExpiredMessage);

  QNetworkRequest request = catalogRequest(url, _embeddingDomain);
  request.setRawHeader("Accept", isSigned() ? "application/jose" : "application/json");
  request.setRawHeader("User-Agent", QByteArray(kUserAgent.data(), kUserAgent.size()));
  for (const auto& [name, value] : _identity.headers()) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }

  ReplyHandle reply(_network->get(request));
  // Wakes this request when its reply, its time limit or the shared deadline moves.
  FetchWakeup wake;
  QTimer limit;
  limit.setSingleShot(true);
  limit.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
  QObject::connect(&limit, &QTimer::timeout, &wake, &FetchWakeup::poke);
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &wake, &FetchWakeup::poke);
  QObject::connect(reply.get(), &QNetworkReply::readyRead, &wake, &FetchWakeup::poke);
  QObject::connect(reply.get(), &QNetworkReply::finished, &wake, &FetchWakeup::poke);
  if (deadline) {
    QObject::connect(deadline, &FetchDeadline::fired, &wake, &FetchWakeup::poke);
  }

  // The response head.
  limit.start(_timeout);
  for (;;) {
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() ||
        reply->isFinished()) {
      break;
    }
    if (deadline && deadline->expired()) throw FetchTimeout(kBudgetExpiredMessage);
    if (!limit.isActive()) {
      throw FetchTimeout("the manifest server sent no response head within " +
                         millisText(_timeout));
    }
    co_await wake.wait();
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    fail(ManifestErrorKind::transport, scrubbedError(reply->errorString(), url, reply->url()));
  }

  // The body, read whole into memory.
  limit.start(_timeout);
  QByteArray bytes;
  for (;;) {
    bytes += reply->readAll();
    if (bytes.size() > kMaxBodyBytes) {
      fail(ManifestErrorKind::transport,
           "the manifest body is longer than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    if (reply->isFinished()) break;
    if (deadline && deadline->expired()) throw FetchTimeout(kBudgetExpiredMessage);
    if (!limit.isActive()) {
      throw FetchTimeout("the manifest body did not arrive within " + millisText(_timeout));
    }
    co_await wake.wait();
  }
  if (isTransportError(reply->error())) {
    fail(ManifestErrorKind::transport, scrubbedError(reply->errorString(), url, reply->url()));
  }

  Response response;
  response.status = status.toInt();
  response.contentType = reply->rawHeader("Content-Type");
  response.location = reply->rawHeader("Location");
  response.hwidLimit = reply->rawHeader("X-Hwid-Limit");
  response.body = decodeBodyText(bytes, response.contentType);
  co_return response;
}

ManifestResult ManifestClient::_interpret(const Response& response) const {
  switch (response.status) {
    case 200:
      if (isSigned() && mediaTypeOf(response.contentType) != "application/jose") {
        const CatalogRefused refusal(CatalogRefusal::encoding,
                                     "the server sent an unsigned manifest");
        throw SignedManifestRefused("signed manifest refused: " + refusal.toString());
      }
      return _decode(response.body, !isSigned());
    case 403:
      return ManifestInactive{};
    case 404:
      if (response.hwidLimit == "true") return ManifestDeviceLimit{};
      return ManifestNotFound{};
    default:
      fail(ManifestErrorKind::status,
           "unexpected manifest status " + std::to_string(response.status));
  }
}

ManifestOk ManifestClient::_decode(const std::string& body, bool plain) const {
  if (plain) {
    Json document;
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
  return ManifestOk{AppManifest::fromJson(*claims.catalog), body, claims.version, claims.issuedAt,
                    claims.expiresAt};
}

std::optional<ManifestOk> ManifestClient::decodeCached(const std::string& text) const {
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
