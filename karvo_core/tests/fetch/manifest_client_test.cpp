// The manifest client against the catalog test server over real TLS: outcomes, redirects, time
// limits, charsets, the address-embedding mirror, journal lines and what never reaches them.
#include "manifest/manifest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

#include "catalog_server_process.h"
#include "config/catalog_keys.h"
#include "engine/profile_builder.h"

namespace karvo {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kHwid = "hwid-5ecret-0f-this-device";

// ManifestResult has no default value, which QCoro::waitFor needs; an optional has one.
QCoro::Task<std::optional<ManifestResult>> optionalResult(QCoro::Task<ManifestResult> task) {
  co_return co_await std::move(task);
}

ManifestResult waitForResult(QCoro::Task<ManifestResult> task) {
  return *QCoro::waitFor(optionalResult(std::move(task)));
}

class ManifestClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::CatalogServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // A signed-mode client with the build's pinned key.
  std::unique_ptr<ManifestClient> signedClient(std::chrono::milliseconds timeout = 10s) {
    return std::make_unique<ManifestClient>(catalogKeys(), DeviceIdentity{kHwid}, journal, nullptr,
                                            timeout);
  }
  std::unique_ptr<ManifestClient> plainClient() {
    return std::make_unique<ManifestClient>(CatalogTrustStore({}), DeviceIdentity{kHwid}, journal);
  }

  static ManifestResult fetch(ManifestClient& client, const QUrl& url,
                              FetchDeadline* deadline = nullptr) {
    return waitForResult(client.fetch(url, deadline));
  }

  std::vector<std::string> journalLines() const {
    std::vector<std::string> lines;
    for (const JournalEntry& e : journal.entries()) {
      lines.push_back(std::string(eventLevelName(e.level)) + " " + e.msg);
    }
    return lines;
  }

  static testing::CatalogServerProcess* server;
  EventJournal journal;
};

testing::CatalogServerProcess* ManifestClientTest::server = nullptr;

const ManifestError& failureOf(const ManifestResult& result) {
  static const ManifestError none{ManifestErrorKind::transport, "(no failure)"};
  const auto* failure = std::get_if<ManifestFailure>(&result);
  return failure ? failure->error : none;
}

TEST_F(ManifestClientTest, FetchesTheDefaultCatalogFromThePrimary) {
  auto client = signedClient();
  const ManifestResult result = fetch(*client, server->primary("default-key"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(result)) << failureOf(result).toString();
  const ManifestOk& ok = std::get<ManifestOk>(result);
  ASSERT_EQ(ok.manifest.locations().size(), 8u);
  EXPECT_EQ(ok.manifest.locations()[0].name, "Poland \u00B7 Gdansk 1");
  EXPECT_EQ(ok.manifest.locations()[0].city, "Gdansk");
  EXPECT_EQ(ok.manifest.locations().back().tag(), "auto");
  ASSERT_TRUE(ok.version.has_value());
  EXPECT_EQ(*ok.version, (CatalogVersion{"karvo-dev", 1, 2}));
  ASSERT_TRUE(ok.issuedAt && ok.expiresAt);
  EXPECT_LT(*ok.issuedAt, *ok.expiresAt);
  EXPECT_THAT(ok.body, StartsWith("eyJ"));

  // The stored body decodes again, with the same claims.
  const auto cached = client->decodeCached(ok.body);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->version, ok.version);
  EXPECT_EQ(cached->body, ok.body);

  EXPECT_EQ(journalLines(), std::vector<std::string>{"info catalog GET localhost: 200"});

  // The template is one the profile builder admits, and every exit points at a listener of the
  // test server that takes connections.
  const AcceptedProfile accepted = ProfileBuilder().validate(ok.manifest);
  int exits = 0;
  for (const Json& outbound : accepted.outbounds) {
    if (outbound["type"] != "vless") continue;
    ++exits;
    QTcpSocket socket;
    socket.connectToHost(QString::fromStdString(outbound["server"].get<std::string>()),
                         outbound["server_port"].get<quint16>());
    EXPECT_TRUE(socket.waitForConnected(5'000)) << outbound.dump();
  }
  EXPECT_EQ(exits, 7);
}

TEST_F(ManifestClientTest, ReachesTheMirrorByItsAddressEmbeddingName) {
  // 127-0-0-1.mirror.karvo.test has no DNS entry: the client connects to 127.0.0.1 and still
  // checks the server's certificate for the name.
  auto client = signedClient();
  const ManifestResult result = fetch(*client, server->mirror("mirror-key"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(result)) << failureOf(result).toString();
  EXPECT_EQ(std::get<ManifestOk>(result).manifest.locations().size(), 8u);
  EXPECT_EQ(journalLines(),
            std::vector<std::string>{"info catalog GET 127-0-0-1.mirror.karvo.test: 200"});
}

struct OutcomeCase {
  const char* key;
  size_t outcome;          // the ManifestResult alternative
  ManifestErrorKind kind;  // for ManifestFailure
  const char* message;     // for ManifestFailure: the exact message, or its start when ending in *
};

TEST_F(ManifestClientTest, MapsTheServersAnswersOntoOutcomes) {
  constexpr size_t ok = 0, notFound = 1, deviceLimit = 2, inactive = 3, failure = 4;
  using K = ManifestErrorKind;
  const OutcomeCase cases[] = {
      {"status-403", inactive, {}, nullptr},
      {"status-404", notFound, {}, nullptr},
      {"device-limit", deviceLimit, {}, nullptr},
      {"device-limit-True", notFound, {}, nullptr},
      {"status-500", failure, K::status, "unexpected manifest status 500"},
      {"status-304", failure, K::status, "unexpected manifest status 304"},
      {"redirect-3", ok, {}, nullptr},
      {"redirect-relative", ok, {}, nullptr},
      {"redirect-mirror", ok, {}, nullptr},
      {"redirect-4", failure, K::redirect, "the manifest URL redirects more than 3 times"},
      {"redirect-http", failure, K::schemeRefused, "the manifest URL redirects to http, not https"},
      {"redirect-empty", failure, K::redirect, "the manifest redirect has no Location"},
      {"jose-charset", ok, {}, nullptr},
      {"check-headers", ok, {}, nullptr},
      {"plain-json", failure, K::signedManifestRefused,
       "signed manifest refused: encoding: the server sent an unsigned manifest"},
      {"unsigned", failure, K::signedManifestRefused, "signed manifest refused: *"},
      {"other-kid", failure, K::signedManifestRefused,
       "signed manifest refused: unknownKey: no key in this build answers to that kid"},
  };
  auto client = signedClient();
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.key);
    const ManifestResult result = fetch(*client, server->primary(c.key));
    ASSERT_EQ(result.index(), c.outcome) << failureOf(result).toString();
    if (c.outcome != failure) continue;
    const ManifestError& error = failureOf(result);
    EXPECT_EQ(error.kind, c.kind);
    const std::string expected = c.message;
    if (expected.ends_with('*')) {
      EXPECT_THAT(error.message, StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
      EXPECT_EQ(error.message, expected);
    }
    EXPECT_EQ(error.isManifestFormat(), c.kind == K::signedManifestRefused);
  }
}

TEST_F(ManifestClientTest, AnOverlongBodyFailsTheFetch) {
  auto client = signedClient();
  const ManifestResult result = fetch(*client, server->primary("body-too-long"));
  EXPECT_EQ(failureOf(result).kind, ManifestErrorKind::transport);
  EXPECT_EQ(failureOf(result).message, "the manifest body is longer than 1048576 bytes");
}

TEST_F(ManifestClientTest, AnOlderCatalogVersionIsReportedAsIs) {
  auto client = signedClient();
  const ManifestResult result = fetch(*client, server->primary("older-version"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(result)) << failureOf(result).toString();
  const CatalogVersion older = *std::get<ManifestOk>(result).version;
  EXPECT_TRUE(older.isOlderThan(CatalogVersion{"karvo-dev", 1, 2}));
}

TEST_F(ManifestClientTest, FollowsThreeRedirectsAndRefusesTheFourth) {
  auto client = signedClient();
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(fetch(*client, server->primary("redirect-3"))));
  EXPECT_EQ(journalLines(),
            (std::vector<std::string>{
                "info catalog GET localhost: 301", "info catalog GET localhost: 301",
                "info catalog GET localhost: 301", "info catalog GET localhost: 200"}));

  EventJournal fresh;
  ManifestClient second(catalogKeys(), DeviceIdentity{kHwid}, fresh);
  (void)waitForResult(second.fetch(server->primary("redirect-4")));
  std::vector<std::string> lines;
  for (const JournalEntry& e : fresh.entries()) lines.push_back(e.msg);
  // Four requests: the first and three redirects; the fourth 301 is not followed.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "catalog GET localhost: 301", "catalog GET localhost: 301",
                       "catalog GET localhost: 301", "catalog GET localhost: 301",
                       "catalog GET localhost failed: ManifestRedirectError: the manifest URL "
                       "redirects more than 3 times"}));
}

TEST_F(ManifestClientTest, ARedirectToTheMirrorIsJournalledUnderEachHost) {
  auto client = signedClient();
  ASSERT_TRUE(
      std::holds_alternative<ManifestOk>(fetch(*client, server->primary("redirect-mirror"))));
  EXPECT_EQ(journalLines(),
            (std::vector<std::string>{"info catalog GET localhost: 307",
                                      "info catalog GET 127-0-0-1.mirror.karvo.test: 200"}));
}

TEST_F(ManifestClientTest, RefusesAUrlThatIsNotHttpsWithoutSendingARequest) {
  // The port has a listener that counts connections: none may arrive.
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  auto client = signedClient();
  const ManifestResult result =
      fetch(*client,
            QUrl(QStringLiteral("http://localhost:%1/app/default-key").arg(listener.serverPort())));
  EXPECT_EQ(failureOf(result).kind, ManifestErrorKind::schemeRefused);
  EXPECT_EQ(failureOf(result).message, "the manifest URL is http, not https");
  EXPECT_FALSE(listener.waitForNewConnection(200));
  EXPECT_EQ(journalLines(),
            std::vector<std::string>{"warn catalog GET localhost failed: ManifestSchemeRefused: "
                                     "the manifest URL is http, not https"});
}

TEST_F(ManifestClientTest, AHeadAfterElevenSecondsTimesOut) {
  // The one slow case: the production limit of 10 seconds, against a head sent after 11.
  auto client = signedClient();
  QElapsedTimer clock;
  clock.start();
  const ManifestResult result = fetch(*client, server->primary("head-11s"));
  EXPECT_EQ(failureOf(result).kind, ManifestErrorKind::timeout);
  ASSERT_FALSE(journal.entries().empty());
  EXPECT_EQ(journal.entries().back().level, EventLevel::warn);
  EXPECT_EQ(journal.entries().back().msg, "catalog GET localhost failed: timeout");
  EXPECT_EQ(failureOf(result).message,
            "the manifest server sent no response head within 10 seconds");
  // Not a speed assertion: it shows the limit was waited out, not cut short.
  EXPECT_GE(clock.elapsed(), 10'000);
}

TEST_F(ManifestClientTest, ASlowBodyRunsIntoTheBodyLimit) {
  auto client = signedClient(1500ms);
  const ManifestResult result = fetch(*client, server->primary("slow-body"));
  EXPECT_EQ(failureOf(result).kind, ManifestErrorKind::timeout);
  EXPECT_EQ(failureOf(result).message, "the manifest body did not arrive within 1500 ms");
  // The response was never received whole, so only the failure is journalled.
  EXPECT_EQ(journalLines(), std::vector<std::string>{"warn catalog GET localhost failed: timeout"});
}

TEST_F(ManifestClientTest, TheSharedBudgetEndsAWaitingRequest) {
  auto client = signedClient();
  FetchDeadline deadline(800ms);
  const ManifestResult result = fetch(*client, server->primary("head-never"), &deadline);
  EXPECT_EQ(failureOf(result).kind, ManifestErrorKind::timeout);
  EXPECT_EQ(failureOf(result).message, "the catalog fetch ran out of its budget");
  EXPECT_TRUE(deadline.expired());

  // The next request on the spent budget fails at once, before any request is sent.
  const ManifestResult again = fetch(*client, server->primary("default-key"), &deadline);
  EXPECT_EQ(failureOf(again).message, "the catalog fetch ran out of its budget");
  EXPECT_EQ(journalLines(),
            (std::vector<std::string>{"warn catalog GET localhost failed: timeout",
                                      "warn catalog GET localhost failed: timeout"}));
}

TEST_F(ManifestClientTest, ConnectionFailuresAreTransportErrors) {
  // A port nobody listens on.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();
  auto client = signedClient();
  const ManifestResult result =
      fetch(*client, QUrl(QStringLiteral("https://127.0.0.1:%1/app/default-key").arg(port)));
  EXPECT_EQ(failureOf(result).kind, ManifestErrorKind::transport);
  EXPECT_FALSE(failureOf(result).isManifestFormat());
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_THAT(journal.entries()[0].msg, StartsWith("catalog GET 127.0.0.1 failed: "));
  EXPECT_THAT(journal.entries()[0].msg, HasSubstr("refused"));
}

TEST_F(ManifestClientTest, PlainModeDecodesJsonWithItsCharset) {
  auto client = plainClient();
  ASSERT_FALSE(client->isSigned());
  const ManifestResult ok = fetch(*client, server->primary("plain-json"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(ok)) << failureOf(ok).toString();
  EXPECT_FALSE(std::get<ManifestOk>(ok).version.has_value());
  EXPECT_FALSE(std::get<ManifestOk>(ok).issuedAt.has_value());

  const ManifestResult notJson = fetch(*client, server->primary("plain-not-json"));
  EXPECT_EQ(failureOf(notJson).kind, ManifestErrorKind::manifestFormat);
  EXPECT_THAT(failureOf(notJson).message, StartsWith("manifest body is not JSON: "));

  // An envelope is no JSON at all to a plain client.
  const ManifestResult envelope = fetch(*client, server->primary("default-key"));
  EXPECT_THAT(failureOf(envelope).message, StartsWith("manifest body is not JSON: "));

  // The charset the server names decides: ISO-8859-1 bytes become the same text in the body; an
  // unknown name counts as none, so application/json is read as UTF-8.
  const ManifestResult latin1 = fetch(*client, server->primary("plain-latin1"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(latin1)) << failureOf(latin1).toString();
  EXPECT_THAT(std::get<ManifestOk>(latin1).body, HasSubstr("\"name\":\"Caf\u00E9\""));
  const ManifestResult unknown = fetch(*client, server->primary("plain-unknown-charset"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(unknown)) << failureOf(unknown).toString();
  EXPECT_THAT(std::get<ManifestOk>(unknown).body, HasSubstr("Poland \u00B7 Gdansk"));

  // Bytes that are not UTF-8 fail like a transport error.
  const ManifestResult badBytes = fetch(*client, server->primary("plain-bad-utf8"));
  EXPECT_EQ(failureOf(badBytes).kind, ManifestErrorKind::transport);
  EXPECT_FALSE(failureOf(badBytes).isManifestFormat());
}

TEST_F(ManifestClientTest, SecretsNeverReachTheJournal) {
  // The access key sits in the URL path and the device id in a header; neither may show in any
  // line, whatever the outcome.
  auto client = signedClient(1500ms);
  const QString secretKey = QStringLiteral("key-5ecret-0f-the-user");
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 closedPort = probe.serverPort();
  probe.close();
  const QUrl urls[] = {
      server->primary(secretKey),
      server->mirror(secretKey),
      QUrl(QStringLiteral("https://127.0.0.1:%1/app/%2").arg(closedPort).arg(secretKey)),
      QUrl(QStringLiteral("http://localhost/app/%1").arg(secretKey)),
      QUrl(
          QStringLiteral("https://localhost:%1/app/%2?k=%2").arg(server->checkPort).arg(secretKey)),
      server->primary("slow-body"),
  };
  for (const QUrl& url : urls) (void)fetch(*client, url);
  ASSERT_GE(journal.entries().size(), std::size(urls));
  for (const JournalEntry& entry : journal.entries()) {
    EXPECT_THAT(entry.msg, AllOf(Not(HasSubstr(kHwid)), Not(HasSubstr(secretKey.toStdString()))));
  }
}

TEST_F(ManifestClientTest, DecodeCachedReadsStoredBodies) {
  auto signedOne = signedClient();
  const ManifestResult fetched = fetch(*signedOne, server->primary("default-key"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(fetched));
  const std::string envelope = std::get<ManifestOk>(fetched).body;
  auto plainFetched = plainClient();
  const ManifestResult plain = fetch(*plainFetched, server->primary("plain-json"));
  ASSERT_TRUE(std::holds_alternative<ManifestOk>(plain));
  const std::string json = std::get<ManifestOk>(plain).body;

  // A body kept by a plain build stays readable in signed mode.
  const auto fromJson = signedOne->decodeCached(json);
  ASSERT_TRUE(fromJson.has_value());
  EXPECT_FALSE(fromJson->version.has_value());
  EXPECT_EQ(fromJson->body, json);

  std::string tampered = envelope;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  const std::string none[] = {tampered,
                              "",
                              "not an envelope",
                              "[1,2]",
                              "{\"schema\":1}",
                              "{",
                              "{\"schema\":1,\"subscription\":[]}"};
  for (const std::string& text : none) {
    EXPECT_FALSE(signedOne->decodeCached(text).has_value()) << text;
  }
  // In plain mode an envelope is not JSON: none.
  EXPECT_FALSE(plainFetched->decodeCached(envelope).has_value());
}

}  // namespace
}  // namespace karvo
