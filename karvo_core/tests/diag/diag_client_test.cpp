// The report client against the catalog test server's report endpoint: report URLs, the exact
// request, each answer row, fall-over to the mirror on a hang, no redirect followed, and a
// collected report with planted values in every source arriving without any of them.
#include "diag/diag_client.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "../fetch/catalog_server_process.h"
#include "async/blocking_wait.h"
#include "control_api_stub.h"
#include "diag/core_log.h"
#include "diag/core_version.h"
#include "diag/diag_report_collector.h"
#include "foreign_listener.h"
#include "gunzip.h"
#include "net/event_wakeup.h"

namespace karvo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kDeviceId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class DiagClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::CatalogServerProcess;
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static QString primaryBase() {
    return QStringLiteral("https://localhost:%1/app/").arg(server->primaryPort);
  }
  static QString mirrorBase() {
    return QStringLiteral("https://127-0-0-1.mirror.karvo.test:%1/app/").arg(server->mirrorPort);
  }

  static DiagClient client(std::chrono::milliseconds limit = 20s) {
    DiagClient::Options options;
    options.manifestBases = {primaryBase(), mirrorBase()};
    options.headTimeout = limit;
    options.bodyTimeout = limit;
    return DiagClient(std::make_shared<HttpsClient>(), DeviceIdentity{kDeviceId}, options);
  }

  // What the endpoint kept (one store for both ports): {"count": reports received, "last": the
  // last one or null}.
  static Json received() {
    HttpsRequest request;
    request.url = QUrl(QStringLiteral("https://localhost:%1/diag/last").arg(server->primaryPort));
    return Json::parse(blockingWait(HttpsClient().get(request)).body);
  }
  static int count() { return received()["count"].get<int>(); }

  static inline testing::CatalogServerProcess* server = nullptr;
};

TEST(DiagUrlFor, KeepsSchemeHostAndPortAndAppendsDiag) {
  const auto url = [](const char* text) -> std::string {
    const auto out = diagUrlFor(QUrl(QString::fromLatin1(text)));
    return out ? out->toString().toStdString() : "none";
  };
  EXPECT_EQ(url("https://h.example/app/key12345"), "https://h.example/app/diag/key12345");
  EXPECT_EQ(url("https://h.example:8443/base/app/key12345?x=1"),
            "https://h.example:8443/base/app/diag/key12345");
  EXPECT_EQ(url("https://h.example/app/"), "none");
  EXPECT_EQ(url("https://h.example/apps/key12345"), "none");
  EXPECT_EQ(url("https://h.example/key12345"), "none");
  EXPECT_EQ(url("https://h.example"), "none");
}

TEST(DiagRetryAfter, WholeSecondsOnly) {
  EXPECT_EQ(diagRetryAfter({{"Retry-After", " 7 "}}), 7s);
  EXPECT_EQ(diagRetryAfter({{"x", "1"}, {"RETRY-AFTER", "30"}, {"retry-after", "5"}}), 30s);
  EXPECT_EQ(diagRetryAfter({{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), std::nullopt);
  EXPECT_EQ(diagRetryAfter({{"retry-after", "7s"}}), std::nullopt);
  EXPECT_EQ(diagRetryAfter({}), std::nullopt);
}

struct AnswerCase {
  const char* key;
  const char* outcome;  // "sent:ID" or the refusal's name
  std::optional<int> status;
  std::optional<std::chrono::seconds> retryAfter;
};

std::string outcomeText(const DiagResult& result) {
  if (const auto* sent = std::get_if<DiagSent>(&result)) return "sent:" + sent->reportId;
  return std::string(diagRefusalName(std::get<DiagRefused>(result).refusal));
}

TEST_F(DiagClientTest, EachAnswerGivesItsOutcome) {
  const AnswerCase cases[] = {
      {"diag-ok-key", "sent:rep-primary", std::nullopt, std::nullopt},
      {"diag-ok-noid", "sent:", std::nullopt, std::nullopt},
      {"diag-400", "rejected", 400, std::nullopt},
      {"diag-413", "rejected", 413, std::nullopt},
      {"diag-404", "unknownKey", 404, std::nullopt},
      {"diag-409", "moving", 409, 7s},
      {"diag-409-date", "moving", 409, std::nullopt},
      {"diag-429", "tooOften", 429, std::nullopt},
      {"diag-503", "unavailable", 503, std::nullopt},
      {"diag-302", "unavailable", 302, std::nullopt},
  };
  const DiagClient c = client();
  for (const AnswerCase& row : cases) {
    const int before = count();
    const DiagResult result =
        blockingWait(c.send(primaryBase() + QString::fromLatin1(row.key), gzipBytes("{}")));
    EXPECT_EQ(outcomeText(result), row.outcome) << row.key;
    if (const auto* refused = std::get_if<DiagRefused>(&result)) {
      EXPECT_EQ(refused->status, row.status) << row.key;
      EXPECT_EQ(refused->retryAfter, row.retryAfter) << row.key;
    }
    // One request each: an answer is final (the 302's target is never asked).
    EXPECT_EQ(count(), before + 1) << row.key;
    EXPECT_EQ(received()["last"]["key"], row.key);
  }
}

TEST_F(DiagClientTest, HangingPrimaryFallsOverToTheMirror) {
  const DiagResult result =
      blockingWait(client(1500ms).send(primaryBase() + "diag-hang-primary", "x"));
  EXPECT_EQ(outcomeText(result), "sent:rep-mirror");
  EXPECT_EQ(received()["last"]["role"], "mirror");
}

TEST_F(DiagClientTest, NetworkWhenEveryUrlFailsAndUnknownKeyWithoutAUsableUrl) {
  EXPECT_EQ(outcomeText(blockingWait(client(500ms).send(primaryBase() + "diag-hang", "x"))),
            "network");
  // Nobody listens on port 1.
  EXPECT_EQ(outcomeText(blockingWait(client().send("https://127.0.0.1:1/app/diag-ok-key", "x"))),
            "network");

  const int before = count();
  for (const QString& url :
       {QStringLiteral("https://localhost:%1/other/diag-ok-key").arg(server->primaryPort),
        QStringLiteral("http://localhost:%1/app/diag-ok-key").arg(server->primaryPort),
        QStringLiteral("https://localhost:%1/app/").arg(server->primaryPort), QString()}) {
    EXPECT_EQ(outcomeText(blockingWait(client().send(url, "x"))), "unknownKey")
        << url.toStdString();
  }
  EXPECT_EQ(count(), before);
}

// Realistic core output, with public addresses and names of visited sites, the kept ranges and
// the manifest's own servers; the core colours its level names even in a file.
QByteArray plantedCoreLog(const std::string& secret) {
  return QByteArray(
             "+0000 2026-12-15 10:01:02 INFO [1836725617 0ms] inbound/tun[tun-in]: inbound packet "
             "connection from 172.19.0.1:52814\n"
             "+0000 2026-12-15 10:01:02 INFO [1836725617 0ms] inbound/tun[tun-in]: inbound "
             "connection "
             "to 142.250.185.78:443\n"
             "+0000 2026-12-15 10:01:02 INFO [1836725617 1ms] outbound/vless[nl-ams]: outbound "
             "connection to www.visited-site.org:443\n"
             "+0000 2026-12-15 10:01:03 DEBUG dns: exchanged mail.private-mail.com. A "
             "93.184.216.34\n"
             "+0000 2026-12-15 10:01:03 INFO outbound/vless[nl-ams]: dial nl1.exits.example:443 "
             "via "
             "203.0.113.10\n"
             "+0000 2026-12-15 10:01:04 \x1b[31mERROR\x1b[0m [3719 5s] connection: open "
             "connection to "
             "[2a00:1450:4001:82a::200e]:443 using outbound/vless[nl-ams]: dial tcp "
             "[2a00:1450:4001:82a::200e]:443: i/o timeout\n"
             "+0000 2026-12-15 10:01:05 \x1b[33mWARN\x1b[0m peer ::ffff:198.18.7.7 closed; to "
             "198.51.100.23.\n"
             "+0000 2026-12-15 10:01:05 INFO clash-api: request from 127.0.0.1:51000 "
             "authorization: "
             "Bearer ") +
         QByteArray::fromStdString(secret) + "\n";
}

TEST_F(DiagClientTest, CollectedReportArrivesWithoutAnyPlantedValue) {
  // The controller secret contains the device id: the longer one is replaced whole first.
  const std::string secret = "Zq8sK2mX9pLr4TvW" + std::string(kDeviceId);
  const std::string upperDevice = QString::fromLatin1(kDeviceId).toUpper().toStdString();
  const QString subscriptionUrl = primaryBase() + "diag-planted-key";

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString logPath = dir.filePath(QStringLiteral("sing-box.log"));
  {
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write(plantedCoreLog(secret));
  }
  testing::ControlApiStub controlApi(secret, R"({"version":"1.14.1 via 8.8.8.8"})");

  EventJournal journal;
  journal.info("manifest fetched from https://localhost/app/diag-planted-key");
  journal.warn("headers X-HWID: " + std::string(kDeviceId) + " and " + upperDevice);
  journal.warn("sent Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig");
  journal.error(R"(server said {"error": "bad", "user": "ivan@example.com"})");
  journal.info("session 123e4567-e89b-12d3-a456-426614174000 and secret " + secret);

  DiagSources sources;
  sources.app = [] { return DiagApp{"1.3.17", 2027, "linux", "Debian 12", ""}; };
  sources.state = [] {
    DiagState state;
    state.tunnel = "connected";
    return state;
  };
  sources.singboxProfile = [] {
    return Json::parse(R"({"outbounds": [{"type": "vless", "tag": "nl-ams",
        "server": "nl1.exits.example", "tls": {"server_name": "cdn.exits.example"}}]})");
  };
  sources.fixedKeepHosts = {"catalog.karvo.example"};
  sources.controllerSecret = [&] { return secret; };
  sources.journal = &journal;
  sources.deviceId = []() -> QCoro::Task<std::optional<std::string>> {
    co_return std::string(kDeviceId);
  };
  sources.coreVersion = [&]() {
    return coreVersion(CoreVersionQuery{controlApi.port(), secret, 3000ms});
  };
  sources.recentLog = [&]() -> QCoro::Task<QStringList> { co_return readCoreLogTail(logPath); };
  // A source that answers only after the limit is cut off there.
  bool lateEnded = false;
  sources.autoLeaf = [&lateEnded]() -> QCoro::Task<std::optional<std::string>> {
    EventWakeup wake;
    QTimer late;
    QObject::connect(&late, &QTimer::timeout, &wake, &EventWakeup::poke);
    late.start(1s);
    co_await wake.wait();
    lateEnded = true;
    co_return std::string("late");
  };

  const DiagReportCollector collector(sources, 300ms);
  const DiagReport report = blockingWait(
      collector.collect(QStringLiteral("cannot reach 8.8.8.8, my id ") +
                            QString::fromLatin1(kDeviceId) + QStringLiteral(" token=abc"),
                        subscriptionUrl));
  const std::string encoded = encodeDiagReport(report);
  ASSERT_EQ(encoded.substr(0, 2), "\x1f\x8b");

  const DiagResult result = blockingWait(client().send(subscriptionUrl, encoded));
  ASSERT_EQ(outcomeText(result), "sent:rep-primary");
  const Json last = received()["last"];
  EXPECT_EQ(last["path"], "/app/diag/diag-planted-key");
  EXPECT_EQ(last["headers"], (Json{{"Content-Type", "application/json"},
                                   {"Content-Encoding", "gzip"},
                                   {"Content-Length", std::to_string(encoded.size())},
                                   {"Accept", "application/json"},
                                   {"User-Agent", "KARVO/1.0 (+karvo-app)"},
                                   {"X-HWID", kDeviceId},
                                   {"X-Device-OS", "macos"}}));
  const std::string body = last["body"];
  EXPECT_EQ(body, testing::gunzip(encoded));

  for (const std::string& planted :
       {std::string("diag-planted-key"), std::string(kDeviceId), upperDevice, secret,
        std::string("eyJhbGciOiJIUzI1NiJ9"), std::string("ivan@example.com"),
        std::string("123e4567-e89b-12d3-a456-426614174000"), std::string("142.250.185.78"),
        std::string("www.visited-site.org"), std::string("private-mail.com"),
        std::string("93.184.216.34"), std::string("203.0.113.10"), std::string("2a00:1450"),
        std::string("198.18.7.7"), std::string("198.51.100.23"), std::string("token=abc"),
        std::string("Zq8sK2mX9pLr4TvW")}) {
    EXPECT_EQ(body.find(planted), std::string::npos) << planted;
  }
  const Json doc = Json::parse(body);
  EXPECT_EQ(doc["engine"]["coreVersion"], "1.14.1 via <host>");
  EXPECT_EQ(doc["engine"]["autoLeaf"], nullptr);
  EXPECT_EQ(doc["engine"]["helper"], nullptr);
  EXPECT_EQ(doc["comment"], "cannot reach 8.8.8.8, my id <redacted> token=<redacted>");
  const std::string lines = doc["engineLog"].dump();
  // Kept: the tun range, loopback, the manifest's exit server.
  for (const char* kept : {"172.19.0.1:52814", "127.0.0.1:51000", "dial nl1.exits.example:443"}) {
    EXPECT_NE(lines.find(kept), std::string::npos) << kept;
  }
  EXPECT_NE(lines.find("[<host>]:443: i/o timeout"), std::string::npos);
  EXPECT_EQ(lines.find("\\u001b"), std::string::npos) << "terminal colours in the report";
  EXPECT_NE(lines.find(" ERROR [3719 5s] connection"), std::string::npos) << lines;
  EXPECT_NE(lines.find("to <host>."), std::string::npos);
  EXPECT_EQ(doc["engineLog"].size(), 8u);
  // The abandoned source still ends on its own and is not resumed into a dead test.
  EXPECT_TRUE(QTest::qWaitFor([&] { return lateEnded; }, 5000));
}

TEST_F(DiagClientTest, CoreVersionIsNoneOnEveryFailure) {
  testing::ControlApiStub good("s3cret", R"({"version":"1.14.1"})");
  EXPECT_EQ(blockingWait(coreVersion({good.port(), "s3cret", 3000ms})), "1.14.1");
  EXPECT_EQ(blockingWait(coreVersion({good.port(), "wrong", 3000ms})), std::nullopt);
  for (const char* body : {R"({"version":""})", R"({"version":5})", "[1]", "not json"}) {
    testing::ControlApiStub bad("s", body);
    EXPECT_EQ(blockingWait(coreVersion({bad.port(), "s", 3000ms})), std::nullopt) << body;
  }
  testing::ControlApiStub silent("s", nullptr);
  EXPECT_EQ(blockingWait(coreVersion({silent.port(), "s", 300ms})), std::nullopt);
  EXPECT_EQ(blockingWait(coreVersion({1, "s", 3000ms})), std::nullopt);
}

TEST_F(DiagClientTest, CoreVersionSendsNoSecretToAPortHeldByAnotherUser) {
  testing::ForeignListener listener;
  if (!listener.skippedBecause().empty()) GTEST_SKIP() << listener.skippedBecause();
  EXPECT_EQ(blockingWait(coreVersion({listener.port(), "s3cret", 3000ms})), std::nullopt);
  EXPECT_EQ(listener.received(), "");
}

}  // namespace
}  // namespace karvo
