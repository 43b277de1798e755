// The manifest client: fetches one manifest URL over HTTPS, follows at most three redirects
// itself, identifies the device, maps the server's answer onto a small set of outcomes and
// decodes a good body into a manifest — through the signed catalog envelope when the client holds
// pinned keys (signed mode), as plain JSON otherwise (plain mode).
#pragma once

#include <QCoroTask>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/catalog_envelope.h"
#include "catalog/trust_store.h"
#include "device/device_identity.h"
#include "diag/event_journal.h"
#include "manifest/app_manifest.h"
#include "manifest/fetch_deadline.h"
#include "net/https_client.h"

namespace karvo {

// What went wrong in a fetch that produced no outcome of its own.
enum class ManifestErrorKind {
  manifestFormat,         // ManifestFormatException: the body is no acceptable manifest
  signedManifestRefused,  // ManifestFormatException of kind SignedManifestRefused
  schemeRefused,          // ManifestSchemeRefused: the URL or a redirect target is not https
  redirect,               // a format error: too many redirects, or one without Location
  status,                 // "unexpected manifest status " + code
  timeout,                // a request's own limit or the caller's budget
  transport,              // the HTTP client's failure (refused, TLS, reset, bad charset ...)
};

struct ManifestError {
  ManifestErrorKind kind = ManifestErrorKind::transport;
  std::string message;

  // True for ManifestFormatException and its kind SignedManifestRefused: the body was read but
  // is not acceptable. Every other error is a transport failure to the caller.
  [[nodiscard]] bool isManifestFormat() const noexcept {
    return kind == ManifestErrorKind::manifestFormat ||
           kind == ManifestErrorKind::signedManifestRefused;
  }
  // The type's name, ": " and the message, for example
  // "ManifestSchemeRefused: the manifest URL is http, not https".
  [[nodiscard]] std::string toString() const;
};

struct ManifestOk {
  AppManifest manifest;
  std::string body;  // the response body as text (UTF-8), kept for storage
  // From the envelope's claims; none in plain mode. expiresAt is also none for a catalog that
  // does not expire.
  std::optional<CatalogVersion> version;
  std::optional<CatalogTime> issuedAt;
  std::optional<CatalogTime> expiresAt;
};
struct ManifestNotFound {};
struct ManifestDeviceLimit {};
struct ManifestInactive {};
struct ManifestFailure {
  ManifestError error;
};

using ManifestResult = std::variant<ManifestOk, ManifestNotFound, ManifestDeviceLimit,
                                    ManifestInactive, ManifestFailure>;

// One per process. Fetches may overlap; the client keeps nothing between them but its
// configuration, and must outlive every fetch it started.
class ManifestClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
  // Bodies are read into memory up to this size (the largest acceptable envelope is 196,608
  // characters); a longer body fails the fetch.
  static constexpr qint64 kMaxBodyBytes = 1 << 20;
  static constexpr std::string_view kUserAgent = "KARVO/1.0 (+karvo-app)";

  // An empty store puts the client in plain mode. `timeout` applies separately to the response
  // head and to the body of every request. `http` is the process's HTTPS client; when null the
  // client makes its own, which reaches embedding names of `embeddingDomain` without DNS.
  ManifestClient(CatalogTrustStore trustStore, DeviceIdentity identity, EventJournal& journal,
                 const HttpsClient* http = nullptr,
                 std::chrono::milliseconds timeout = kDefaultTimeout,
                 std::string embeddingDomain = defaultEmbeddingDomain());
  ~ManifestClient();

  [[nodiscard]] bool isSigned() const noexcept { return _trustStore.has_value(); }

  // Never throws for anything the server or the network does: every error becomes a
  // ManifestFailure, recorded in the journal. `deadline`, when given, must outlive the call.
  [[nodiscard]] QCoro::Task<ManifestResult> fetch(QUrl url, FetchDeadline* deadline = nullptr);

  // Decodes a stored body: text starting with "{" as plain JSON whatever the mode, anything else
  // in the client's mode. None when it is not an acceptable manifest; errors that are not about
  // the document (out of memory) pass through.
  [[nodiscard]] std::optional<ManifestOk> decodeCached(const std::string& text) const;

  [[nodiscard]] static std::string defaultEmbeddingDomain();

 private:
  struct Response;
  QCoro::Task<Response> _send(QUrl url, FetchDeadline* deadline);
  ManifestResult _interpret(const Response& response) const;
  ManifestOk _decode(const std::string& body, bool plain) const;

  std::optional<CatalogTrustStore> _trustStore;
  DeviceIdentity _identity;
  EventJournal& _journal;
  std::unique_ptr<HttpsClient> _ownHttp;
  const HttpsClient* _http;
  std::chrono::milliseconds _timeout;
};

}  // namespace karvo
