// karvoctl import / subscription / forget as processes against the catalog test server, with the
// subscription in the real Secret Service of the test's D-Bus session (scripts/with-keyring).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <nlohmann/json.hpp>

#include "../fetch/catalog_server_process.h"

namespace karvo {
namespace {

using Json = nlohmann::ordered_json;

// A status of -1 marks a run that crashed or did not finish in time, which keeps it apart from the
// exit codes 0 and 1 the tests expect.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

class KarvoctlSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, or a failed assertion below, leaves the service name empty, and TearDown, which
    // still runs, then has nothing to forget.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session bus, so no Secret Service (run under dbus-run-session "
                      "with scripts/with-keyring)";
    }
    ASSERT_TRUE(QFileInfo::exists(program())) << program().toStdString() << " is not built";
    testing::ensureEventLoop();
    server = std::make_unique<testing::CatalogServerProcess>();
    // Copied out of the server object because one test destroys it and still needs the port
    // numbers.
    primaryPort = server->primaryPort;
    mirrorPort = server->mirrorPort;
    // A keychain service of this test's own, so that tests running at the same time do not
    // share (or forget) one another's subscription.
    service = QStringLiteral("karvo-ctl-test-%1")
                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  }
  void TearDown() override {
    // The subscription lives in the Secret Service and outlasts both processes, so it is removed
    // here even when an assertion ended the test early.
    if (!service.isEmpty()) (void)run({"forget"});
  }

  static QString program() { return QStringLiteral(KARVO_BINARY_DIR "/karvoctl/karvoctl"); }

  CtlRun run(const QStringList& args, const QStringList& extraEnv = {}) const {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child only; the test's own environment is untouched. The primary comes first,
    // the mirror second.
    env.insert(
        "KARVO_TEST_MANIFEST_BASES",
        QStringLiteral("https://localhost:%1/app/,https://127-0-0-1.mirror.karvo.test:%2/app/")
            .arg(primaryPort)
            .arg(mirrorPort));
    env.insert("KARVO_TEST_KEYCHAIN_SERVICE", service);
    for (const QString& entry : extraEnv) {
      // Splits at the first equals sign only, so "A=b=c" sets A to "b=c". These entries come last
      // and override the ones above.
      env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    }
    process.setProcessEnvironment(env);
    // With the null device as input the command cannot block waiting for the terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program(), args);
    CtlRun result;
    if (!process.waitForFinished(60'000)) {
      // Killing and then waiting collects the child before the QProcess is destroyed; the status
      // stays -1.
      process.kill();
      process.waitForFinished(5'000);
      result.err = "karvoctl did not finish";
      return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
  }

  static Json parsed(const CtlRun& r) {
    try {
      return Json::parse(r.out);
    } catch (const std::exception& e) {
      // ASSERT macros need a function returning void, so the failure is recorded with the output
      // and an empty object is returned.
      ADD_FAILURE() << "not JSON: " << r.out << " / " << r.err;
      return Json::object();
    }
  }

  std::unique_ptr<testing::CatalogServerProcess> server;
  int primaryPort = 0;
  int mirrorPort = 0;
  QString service;
};

TEST_F(KarvoctlSubscriptionTest, ImportThenShowTheStoredSubscription) {
  const CtlRun imported = run({"import", "dev-key-0001", "--json"});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  const Json importJson = parsed(imported);
  EXPECT_EQ(importJson["outcome"], "ImportCommitted");
  EXPECT_EQ(importJson["phase"], "ready");

  // A second process, so what it shows must come from the Secret Service and not from the
  // importer's memory.
  const CtlRun shown = run({"subscription", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const Json s = parsed(shown);
  EXPECT_EQ(s["phase"], "ready");
  EXPECT_EQ(s["fromCache"], true);
  // Must hold before the first element is read below.
  ASSERT_EQ(s["locations"].size(), 8u);
  EXPECT_EQ(s["locations"][0]["name"], "Poland \u00B7 Gdansk 1");
  EXPECT_FALSE(s["locations"][0]["tag"].get<std::string>().empty());
  EXPECT_EQ(s["catalog"]["catalogId"], "karvo-dev");
  EXPECT_EQ(s["catalog"]["catalogSequence"], 2);

  const CtlRun refreshed = run({"subscription", "--refresh", "--json"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  const Json r = parsed(refreshed);
  EXPECT_EQ(r["phase"], "ready");
  // With --refresh the command reports the fetched catalog, whereas the plain command above
  // reported the stored one.
  EXPECT_EQ(r["fromCache"], false);
  EXPECT_EQ(r["catalog"]["freshness"], "fresh");
  EXPECT_EQ(r["catalog"]["clockUnknown"], false);

  const CtlRun forNow = run({"subscription"});
  EXPECT_THAT(forNow.out, ::testing::HasSubstr("phase: ready"));

  ASSERT_EQ(run({"forget"}).status, 0);
  EXPECT_EQ(parsed(run({"subscription", "--json"}))["phase"], "empty");
}

// Showing the stored subscription starts a confirming fetch; when the servers accept but never
// answer, the command still ends at once and cleanly with that fetch in flight (Qt warnings are
// made fatal, so a teardown under the running fetch would show as a crash).
TEST_F(KarvoctlSubscriptionTest, EndsCleanlyWhileTheConfirmingFetchIsInFlight) {
  ASSERT_EQ(run({"import", "dev-key-0001", "--json"}).status, 0);
  // The listeners below take over the server's two ports, so it has to be gone first.
  server.reset();
  // A listening socket is enough for the system to complete the TCP connection; nothing here ever
  // accepts or answers it, so the fetch hangs after connecting.
  QTcpServer primary;
  QTcpServer mirror;
  ASSERT_TRUE(primary.listen(QHostAddress::LocalHost, static_cast<quint16>(primaryPort)))
      << primary.errorString().toStdString();
  ASSERT_TRUE(mirror.listen(QHostAddress::LocalHost, static_cast<quint16>(mirrorPort)));
  for (int i = 0; i < 3; ++i) {
    // A Qt warning now aborts the process, which gives status -1 and fails the assertion below.
    const CtlRun shown = run({"subscription", "--json"}, {"QT_FATAL_WARNINGS=1"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(parsed(shown)["phase"], "ready");
    EXPECT_EQ(shown.err, "");
  }
  // Forgetting succeeds although neither server answers.
  EXPECT_EQ(run({"forget"}).status, 0);
}

TEST_F(KarvoctlSubscriptionTest, RefusedImportExitsWithOne) {
  const CtlRun refused = run({"import", "status-404", "--json"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  const Json j = parsed(refused);
  EXPECT_EQ(j["outcome"], "ImportRefused");
  EXPECT_EQ(j["phase"], "rejected");
  EXPECT_EQ(j["message"], "not found");
  // Only the exit status is checked, as no JSON was asked for.
  EXPECT_EQ(run({"import", "abc"}).status, 1);
}

}  // namespace
}  // namespace karvo
