// The outside HTTPS client against hostile servers on loopback: endless heads and chunk lines end
// at their caps, broken framing and encodings are transport failures, HTTP/2 is never offered,
// cookies and credentials are never sent, and a certificate named only by its CN is refused.
#include "net/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <QSslSocket>
#include <algorithm>
#include <memory>
#include <optional>

#include "async/blocking_wait.h"
#include "catalog_server_process.h"
#include "config/catalog_keys.h"
#include "hostile_server_process.h"
#include "manifest/manifest_client.h"
#include "net/https_target.h"

namespace karvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  std::optional<HttpsResponse> response;
  std::string failure;
  HttpsFailureKind kind = HttpsFailureKind::transport;
};

Outcome get(const QUrl& url) {
  static const HttpsClient client;
  HttpsRequest request;
  request.url = url;
  Outcome out;
  try {
    out.response = blockingWait(client.get(std::move(request)));
  } catch (const HttpsFailure& e) {
    out.failure = e.what();
    out.kind = e.kind();
  }
  return out;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::HostileServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // The request heads the server received, one per entry, each led by "alpn=" and the client's
  // ALPN offer.
  static std::vector<std::string> requestLog() {
    const Outcome log = get(server->url("request-log"));
    EXPECT_TRUE(log.response) << log.failure;
    std::vector<std::string> entries;
    if (!log.response) return entries;
    std::string_view rest = log.response->body;
    for (size_t end; (end = rest.find("----\n")) != std::string_view::npos;) {
      entries.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 5);
    }
    return entries;
  }

  static testing::HostileServerProcess* server;
};

testing::HostileServerProcess* HttpsClientTest::server = nullptr;

TEST_F(HttpsClientTest, HostileAnswersEndAsTransportFailuresAtTheirCaps) {
  struct Case {
    const char* key;
    HttpsFailureKind kind;
    const char* failure;
  };
  using K = HttpsFailureKind;
  const Case cases[] = {
      {"endless-status", K::transport, "the response head is longer than 65536 bytes"},
      {"endless-header", K::transport, "the response head is longer than 65536 bytes"},
      {"header-stream", K::transport, "the response head is longer than 65536 bytes"},
      {"h2-flood", K::transport, "the response head is longer than 65536 bytes"},
      {"endless-chunk-line", K::transport, "a chunk-size line is longer than 1024 bytes"},
      {"endless-body", K::bodyTooLong, "the response body is longer than 1048576 bytes"},
      {"bad-chunk-size", K::transport, "the response has an invalid chunk size"},
      {"gzip-corrupt", K::transport,
       "the response body is encoded (gzip), which was not asked for"},
      {"two-lengths", K::transport, "the response has conflicting Content-Length values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Outcome out = get(server->url(c.key));
    EXPECT_FALSE(out.response.has_value());
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.failure, c.failure);
  }
}

// The whole body of a stream, the pieces' sizes, and how it ended.
struct Streamed {
  int status = 0;
  std::string body;
  size_t largestPiece = 0;
  std::string failure;
  HttpsFailureKind kind = HttpsFailureKind::transport;
};

QCoro::Task<void> readStream(HttpsRequest request, Streamed& out) {
  static const HttpsClient client;
  auto opening = client.open(std::move(request));
  std::unique_ptr<HttpsStream> stream = co_await std::move(opening);
  out.status = stream->status();
  for (;;) {
    auto reading = stream->next();
    std::optional<std::string> piece = co_await std::move(reading);
    if (!piece) break;
    EXPECT_FALSE(piece->empty());
    out.largestPiece = std::max(out.largestPiece, piece->size());
    out.body += *piece;
  }
}

Streamed stream(HttpsRequest request) {
  Streamed out;
  try {
    blockingWait(readStream(std::move(request), out));
  } catch (const HttpsFailure& e) {
    out.failure = e.what();
    out.kind = e.kind();
  }
  return out;
}

TEST_F(HttpsClientTest, AStreamGivesTheBodyInPiecesUnderTheSameCap) {
  HttpsRequest request;
  request.url = server->url("alpn-offer");
  const Outcome whole = get(request.url);
  ASSERT_TRUE(whole.response) << whole.failure;
  const Streamed small = stream(request);
  EXPECT_EQ(small.failure, "");
  EXPECT_EQ(small.status, whole.response->status);
  EXPECT_EQ(small.body, whole.response->body);

  // A body without end is handed over piece by piece and cut at the cap's first byte past it.
  request.url = server->url("endless-body");
  request.maxBodyBytes = 100'000;
  request.bodyTimeout = std::chrono::milliseconds::zero();
  request.idleTimeout = std::chrono::seconds(10);
  const Streamed endless = stream(request);
  EXPECT_EQ(endless.status, 200);
  EXPECT_EQ(endless.kind, HttpsFailureKind::bodyTooLong);
  EXPECT_EQ(endless.failure, "the response body is longer than 100000 bytes");
  EXPECT_LE(endless.body.size(), 100'000u);
  EXPECT_GT(endless.body.size(), 80'000u);
  EXPECT_LE(endless.largestPiece, 16u * 1024);

  // Without a body limit, an idle limit is required.
  request.idleTimeout = std::chrono::milliseconds::zero();
  const Streamed unbounded = stream(request);
  EXPECT_EQ(unbounded.status, 0);
  EXPECT_EQ(unbounded.failure, "a request without a body time limit needs an idle limit");
}

TEST_F(HttpsClientTest, OffersOnlyHttp11) {
  // The server takes h2 whenever it is offered.
  const Outcome out = get(server->url("alpn-offer"));
  ASSERT_TRUE(out.response) << out.failure;
  EXPECT_EQ(out.response->body, "offered=http/1.1;chosen=http/1.1");
}

TEST_F(HttpsClientTest, SendsNoCookiesNoCredentialsAndNamesTheMirror) {
  const Outcome cookie = get(server->url("set-cookie?mark=cookie"));
  ASSERT_TRUE(cookie.response) << cookie.failure;
  EXPECT_TRUE(cookie.response->header("set-cookie").has_value());
  // A 401 is the caller's answer, not a prompt to try again with credentials.
  const Outcome challenge = get(server->url("basic-auth?mark=challenge"));
  ASSERT_TRUE(challenge.response) << challenge.failure;
  EXPECT_EQ(challenge.response->status, 401);
  // Credentials in the URL are refused before anything is sent.
  const Outcome credentials =
      get(QUrl(QStringLiteral("https://user:secret@localhost:%1/app/basic-auth?mark=userinfo")
                   .arg(server->port)));
  EXPECT_EQ(credentials.failure, "the URL carries user credentials, which are never sent");
  // The address-embedding name is connected to by its address and named in Host.
  const QString mirrorHost = QStringLiteral("127-0-0-1.mirror.karvo.test:%1").arg(server->port);
  const Outcome mirror =
      get(QUrl(QStringLiteral("https://%1/app/set-cookie?mark=mirror").arg(mirrorHost)));
  ASSERT_TRUE(mirror.response) << mirror.failure;

  int challenges = 0;
  bool mirrorNamed = false;
  const std::vector<std::string> log = requestLog();
  ASSERT_GE(log.size(), 4u);
  for (const std::string& entry : log) {
    SCOPED_TRACE(entry);
    if (entry.find("mark=challenge") != std::string::npos) ++challenges;
    if (entry.find("mark=mirror") != std::string::npos) {
      mirrorNamed =
          entry.find("\r\nHost: " + mirrorHost.toStdString() + "\r\n") != std::string::npos;
    }
    EXPECT_THAT(entry, Not(HasSubstr("mark=userinfo")));
    EXPECT_THAT(lowered(entry), Not(HasSubstr("\ncookie:")));
    EXPECT_THAT(lowered(entry), Not(HasSubstr("\nauthorization:")));
    EXPECT_THAT(entry, HasSubstr("alpn=http/1.1\n"));
    EXPECT_THAT(entry, HasSubstr("\r\nAccept-Encoding: identity\r\n"));
  }
  EXPECT_EQ(challenges, 1);
  EXPECT_TRUE(mirrorNamed);
}

TEST_F(HttpsClientTest, ACertificateNamedOnlyByItsCommonNameIsRefused) {
  // Its CN is localhost, its only SAN another name, and the development CA signed it.
  const QUrl url(QStringLiteral("https://localhost:%1/").arg(server->cnOnlyPort));
  const Outcome out = get(url);
  EXPECT_EQ(out.failure, "the server's certificate does not name localhost");

  // Qt's own check would have let it through on the CN: the refusal above is this client's.
  QSslSocket socket;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificates(extraTrustedCas());
  socket.setSslConfiguration(tls);
  socket.connectToHostEncrypted(QStringLiteral("localhost"),
                                static_cast<quint16>(server->cnOnlyPort));
  EXPECT_TRUE(socket.waitForEncrypted(10'000)) << socket.errorString().toStdString();
}

TEST_F(HttpsClientTest, BrokenFramingFailsAManifestFetchAsATransportFailure) {
  // Not a refused document: the body was never read whole, so the catalog client's caller tries
  // the mirror instead of judging a partial body.
  EventJournal journal;
  ManifestClient client(catalogKeys(), DeviceIdentity{"hwid"}, journal);
  for (const char* key : {"gzip-corrupt", "bad-chunk-size", "two-lengths", "endless-header"}) {
    SCOPED_TRACE(key);
    std::optional<ManifestResult> result = blockingWait(client.fetch(server->url(key)));
    const auto* failure = std::get_if<ManifestFailure>(&*result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.kind, ManifestErrorKind::transport);
    EXPECT_FALSE(failure->error.isManifestFormat());
  }
}

}  // namespace
}  // namespace karvo
