// The one HTTPS client for requests to the outside world. The catalog fetch uses it, and so are
// the probes' transfers, the release download and the report client to use it: nothing outside
// goes through QNetworkAccessManager, whose conveniences (HTTP/2, cookies, automatic
// authentication, decompression, unbounded heads) act behind the caller's back.
//
// One request, one connection, closed by the client once the response is complete; HTTP/1.1 only:
// ALPN offers "http/1.1" and nothing else. Bounded by construction, whatever the server does: the
// head, each chunk-size line and the trailers have fixed caps (HttpLimits), the body the caller's
// cap; the head and the body each have a time limit, a request may add an idle limit (no byte for
// so long), and the caller may cancel. No cookies are kept
// or sent, no credentials are sent on a 401, no content coding is asked for (Accept-Encoding:
// identity) and an encoded body is refused, and redirects are returned to the caller, which keeps
// its own rules. A URL carrying user credentials is refused before anything is sent. TLS verifies
// the chain against the system's CAs (and the development CA in test builds) and the peer name
// against the certificate's SANs only. The address-embedding mirror is reached at its embedded
// address with its name as the TLS peer name and Host.
//
// Every failure is an HttpsFailure (a transport failure) with a short text.
#pragma once

#include <karvo_build_settings.h>

#include <QCoroTask>
#include <QObject>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_response_reader.h"
#include "net/https_failure.h"

namespace karvo {

// A caller's way to end its request early (its own budget ran out). Lives at least as long as
// the request it is given to; it may be cancelled before or while the request runs.
class HttpsCancel : public QObject {
  Q_OBJECT
 public:
  void cancel(std::string reason);
  [[nodiscard]] bool cancelled() const noexcept { return _cancelled; }
  [[nodiscard]] const std::string& reason() const noexcept { return _reason; }

 signals:
  void cancelledNow();

 private:
  bool _cancelled = false;
  std::string _reason;
};

struct HttpsRequest {
  QUrl url;  // https, with a host and no user credentials
  // "GET" or "POST"; a POST sends `body` with its Content-Length after the caller's headers.
  std::string method = "GET";
  std::string body;
  // Sent after Host and before Accept-Encoding, which the client sets itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // From the start of the connection to the end of the response head, and from there to the end
  // of the body. A zero body limit means none, which only a request with an idle limit may ask for
  // (a long download that must not be cut while it moves).
  std::chrono::milliseconds headTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{10'000};
  // No byte from the server for this long ends the request, head or body; zero: no such limit.
  std::chrono::milliseconds idleTimeout{0};
  size_t maxBodyBytes = 1 << 20;
};

struct HttpsResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;

  // The first value of a header, its name compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A response whose body is taken piece by piece as it arrives (see HttpsClient::open), so a
// caller judges the head before any of the body is read and never holds more than one piece.
// Destroying it closes the connection, wherever the response is.
class HttpsStream {
 public:
  struct Exchange;
  explicit HttpsStream(std::unique_ptr<Exchange> exchange);
  HttpsStream(const HttpsStream&) = delete;
  HttpsStream& operator=(const HttpsStream&) = delete;
  ~HttpsStream();

  [[nodiscard]] int status() const;
  [[nodiscard]] const HttpHeaders& headers() const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return headerValue(headers(), name);
  }
  // The next piece of the body (never empty), or none at its end. Throws HttpsFailure under the
  // request's rules: caps, time limits, the idle limit, the caller's cancel.
  [[nodiscard]] QCoro::Task<std::optional<std::string>> next();

 private:
  std::unique_ptr<Exchange> _exchange;
};

class HttpsClient {
 public:
  // Names under `embeddingDomain` that embed an IPv4 address are reached at that address.
  explicit HttpsClient(std::string embeddingDomain = std::string(settings::addressEmbeddingDomain));

  // GET one URL. Throws HttpsFailure for every failure; `cancel`, when given, must outlive the
  // call. The client keeps nothing between requests and may serve overlapping ones.
  [[nodiscard]] QCoro::Task<HttpsResponse> get(HttpsRequest request,
                                               HttpsCancel* cancel = nullptr) const {
    request.method = "GET";
    return send(std::move(request), cancel);
  }
  // The request with its own method (GET or POST) and, for a POST, its body. Same rules as get.
  [[nodiscard]] QCoro::Task<HttpsResponse> send(HttpsRequest request,
                                                HttpsCancel* cancel = nullptr) const;

  // The request up to its response head; the body is then read from the stream as it arrives.
  // Same rules as send; `cancel` must outlive the stream.
  [[nodiscard]] QCoro::Task<std::unique_ptr<HttpsStream>> open(HttpsRequest request,
                                                               HttpsCancel* cancel = nullptr) const;

  [[nodiscard]] const HttpLimits& limits() const noexcept { return _limits; }

 private:
  std::string _embeddingDomain;
  HttpLimits _limits;
};

}  // namespace karvo
