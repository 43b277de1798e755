// karvoctl report as a process: the dry run prints the scrubbed document, and a sent report
// reaches the catalog test server's report endpoint without the access key, the device id or the
// planted core-log addresses. The subscription lives in the real Secret Service of the test's
// D-Bus session (scripts/with-keyring).
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "../fetch/catalog_server_process.h"
#include "async/blocking_wait.h"
#include "net/https_client.h"

namespace karvo {
namespace {

using Json = nlohmann::ordered_json;

// A status of -1 covers both a run that timed out and one that crashed; for a timeout, err holds a
// message written by run() instead of the process's own output.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

class KarvoctlReportTest : public ::testing::Test {
 protected:
  // The order matters to TearDown, which GoogleTest also calls after a skip or a fatal failure
  // here: the service name is set after the server exists, so a non-empty name means run() can use
  // the server pointer.
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session bus, so no Secret Service (run under dbus-run-session "
                      "with scripts/with-keyring)";
    }
    ASSERT_TRUE(QFileInfo::exists(program())) << program().toStdString() << " is not built";
    testing::ensureEventLoop();
    server = std::make_unique<testing::CatalogServerProcess>();
    // 64 random bits, padded to 16 hex digits, keep this test's keyring entries apart from those
    // of other runs in the same session.
    service = QStringLiteral("karvo-report-test-%1")
                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    ASSERT_TRUE(dir.isValid());
    logPath = dir.filePath(QStringLiteral("sing-box.log"));
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // Two lines, one with an address and one with a host name plus its answer. The test expects
    // both as engineLog entries and looks for their addresses in the sent body.
    log.write(
        "+0000 2026-12-15 10:01:02 INFO [1836725617 0ms] outbound/direct[direct]: outbound "
        "connection to 142.250.185.78:443\n"
        "+0000 2026-12-15 10:01:03 INFO dns: exchanged www.visited-site.org. A 93.184.216.34\n");
  }
  void TearDown() override {
    // Removes the imported subscription from the keyring, which outlives this process. The result
    // is ignored because a test that stopped early may have nothing to forget.
    if (!service.isEmpty()) (void)run({"forget"});
  }

  static QString program() { return QStringLiteral(KARVO_BINARY_DIR "/karvoctl/karvoctl"); }

  // Starts a new process per call, so what import stored must be found again by the later report
  // calls through the same service name.
  CtlRun run(const QStringList& args) const {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(
        "KARVO_TEST_MANIFEST_BASES",
        QStringLiteral("https://localhost:%1/app/,https://127-0-0-1.mirror.karvo.test:%2/app/")
            .arg(server->primaryPort)
            .arg(server->mirrorPort));
    env.insert("KARVO_TEST_KEYCHAIN_SERVICE", service);
    env.insert("KARVO_TEST_CORE_LOG", logPath);
    process.setProcessEnvironment(env);
    // With the null device as input, a read from stdin ends at once instead of blocking until the
    // time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program(), args);
    CtlRun result;
    if (!process.waitForFinished(60'000)) {
      process.kill();
      process.waitForFinished(5'000);
      result.err = "karvoctl did not finish";
      return result;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash must not pass for
    // a status of 0.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
  }

  // Asks the server what it recorded: "count" is the number of reports and "last" the latest one
  // with path, headers and body.
  Json received() const {
    HttpsRequest request;
    request.url = QUrl(QStringLiteral("https://localhost:%1/diag/last").arg(server->primaryPort));
    return Json::parse(blockingWait(HttpsClient().get(request)).body);
  }

  std::unique_ptr<testing::CatalogServerProcess> server;
  QString service;
  QTemporaryDir dir;
  QString logPath;
};

TEST_F(KarvoctlReportTest, DryRunPrintsAndSendDeliversTheScrubbedReport) {
  // Must come before the import: without a stored subscription the report ends with unknownKey and
  // exit code 1.
  const CtlRun none = run({"report", "--json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(Json::parse(none.out)["outcome"], "unknownKey") << none.out << none.err;

  ASSERT_EQ(run({"import", "dev-key-0001"}).status, 0);
  const CtlRun dry = run({"report", "--dry-run", "--comment", "key dev-key-0001 fails"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  const Json doc = Json::parse(dry.out);
  EXPECT_EQ(doc["comment"], "key <subId> fails");
  EXPECT_EQ(doc["state"]["catalog"]["sequence"], 2);
  EXPECT_EQ(doc["engineLog"].size(), 2u);
  EXPECT_EQ(received()["count"], 0);  // nothing was sent

  const CtlRun sent = run({"report", "--json", "--comment", "it broke"});
  ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
  // ordered_json compares objects in key order, so this also fixes the order of the printed
  // fields, and the unused ones must be present as null.
  EXPECT_EQ(Json::parse(sent.out), (Json{{"outcome", "sent"},
                                         {"reportId", "rep-primary"},
                                         {"status", nullptr},
                                         {"retryAfter", nullptr}}));
  const Json last = received()["last"];
  // The key belongs in the request path, which is why the search below covers the body alone.
  EXPECT_EQ(last["path"], "/app/diag/dev-key-0001");
  const std::string body = last["body"];
  EXPECT_EQ(Json::parse(body)["comment"], "it broke");
  const std::string hwid = last["headers"]["X-HWID"];
  // An empty string is found at position 0 of any body, so an absent header would otherwise show
  // up as a misleading leak.
  ASSERT_FALSE(hwid.empty());
  for (const std::string& planted :
       {std::string("dev-key-0001"), hwid, std::string("142.250.185.78"),
        std::string("visited-site"), std::string("93.184.216.34")}) {
    EXPECT_EQ(body.find(planted), std::string::npos) << planted;
  }
}

}  // namespace
}  // namespace karvo
