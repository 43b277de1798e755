// The report screen over the real diagnostic client and the catalog test server's report
// endpoint: every outcome's text (the network refusal by the monitor's view), the comment's limit
// and the field's state, and nothing kept once the screen closes.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QTcpServer>

#include "diag/diag_client.h"
#include "features/report/report_screen_state.h"
#include "fetch/catalog_server_process.h"
#include "net/https_client.h"

// Runs a ReportScreenState over a real DiagClient against a local server process or a closed port,
// and checks the state, the note and the comment field. Each sending builds its URL from a base
// and a key, collects a report in which only the comment is set, and sends it through the client.
// A test opens the screen, sends, and runs the event loop until the state is Sent or Failed. The
// note follows the language and online properties, so changing one alters the text without another
// sending.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << s.toStdString();
}

namespace karvo {
namespace {

using namespace std::chrono_literals;

// Handles events until done() holds or ms have passed, then returns a final check of it. With a
// condition that never holds it is a plain wait.
template <typename Done>
bool runUntil(Done done, int ms = 15000) {
  const QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return done();
}

class ReportScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensureEventLoop();
    server = new testing::CatalogServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // The screen sending to the test server's report endpoint for `key`, or to `base` when given.
  std::unique_ptr<ReportScreenState> screenFor(QString* key, QString base = {}) {
    // The port is known only once the server process runs, so the address is put together here.
    if (base.isEmpty()) base = QStringLiteral("https://localhost:%1/app/").arg(server->primaryPort);
    DiagClient::Options options;
    options.manifestBases = {base};
    options.headTimeout = 5s;
    options.bodyTimeout = 5s;
    auto client = std::make_shared<DiagClient>(std::make_shared<HttpsClient>(),
                                               DeviceIdentity{"report-screen-test"}, options);
    ReportParts parts;
    parts.language = &language;
    parts.online = &online;
    parts.go = [this](const QString& path) { went << path; };
    // Called to make a notifier for a sending; the captured client is shared by all the notifiers
    // made for this screen.
    parts.newSending = [this, client, key, base] {
      DiagReportNotifier::Steps steps;
      // The key is read through the pointer when the step runs, so a test can change it between
      // sendings on one screen: "diag-404" gives a URL ending in /app/diag-404. The string must
      // outlive the sendings.
      steps.readManifestUrl = [key, base]() -> QCoro::Task<std::optional<QString>> {
        co_return base + *key;
      };
      // Gathers no diagnostics: it notes the comment, so the size of comments tells how many
      // sendings got this far, and returns it in an otherwise default report.
      steps.collect = [this](QString comment, QString) -> QCoro::Task<DiagReport> {
        comments << comment;
        DiagReport report;
        report.comment = comment;
        co_return report;
      };
      steps.send = [client](QString url, std::string body) -> QCoro::Task<DiagResult> {
        auto task = client->send(std::move(url), std::move(body));
        co_return co_await task;
      };
      return std::make_unique<DiagReportNotifier>(std::move(steps));
    };
    return std::make_unique<ReportScreenState>(std::move(parts));
  }

  // False for Idle and Sending alike, so it is only worth waiting on after send.
  bool done(ReportScreenState& s) {
    return s.state() == ReportScreenState::Sent || s.state() == ReportScreenState::Failed;
  }

  static testing::CatalogServerProcess* server;
  QProperty<QString> language{QStringLiteral("en")};
  // The screen gets pointers to this and to language. It lives in the test body, so it is gone
  // before the fixture's members are.
  QProperty<bool> online{true};
  QStringList went;
  QStringList comments;
};

testing::CatalogServerProcess* ReportScreenTest::server = nullptr;

TEST_F(ReportScreenTest, EachOutcomeShowsItsText) {
  struct Case {
    const char* key;
    ReportScreenState::State state;
    const char* english;
  };
  const Case cases[] = {
      {"diag-ok", ReportScreenState::Sent, "Sent, report #rep-primary"},
      {"diag-ok-noid", ReportScreenState::Sent, "Sent"},
      {"diag-404", ReportScreenState::Failed,
       "The server does not recognise your key. Check the subscription."},
      {"diag-400", ReportScreenState::Failed,
       "The server did not accept the report. Update the app."},
      {"diag-429", ReportScreenState::Failed, "Too many reports today. Try again tomorrow."},
      {"diag-409", ReportScreenState::Failed,
       "The subscription is being moved. Try again in a few seconds."},
      {"diag-503", ReportScreenState::Failed, "The server is unavailable. Try again later."},
  };
  // Declared before the screen, which reads it through a pointer, so it is destroyed after it.
  QString key;
  auto screen = screenFor(&key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    key = QString::fromUtf8(c.key);
    // Opening again leaves the previous case's outcome behind, so one screen can serve every case.
    screen->open();
    screen->setComment(QStringLiteral("it broke"));
    screen->send();
    EXPECT_EQ(screen->state(), ReportScreenState::Sending);
    EXPECT_FALSE(screen->fieldEnabled());
    ASSERT_TRUE(runUntil([&] { return done(*screen); }));
    EXPECT_EQ(screen->state(), c.state);
    EXPECT_EQ(screen->note(), QString::fromUtf8(c.english));
    // A failed report can be edited for another try; after a sent one the field stays disabled.
    EXPECT_EQ(screen->fieldEnabled(), c.state == ReportScreenState::Failed);
  }
  // One collection for each case: no outcome, not even a server error, made the screen collect
  // again by itself.
  EXPECT_EQ(comments.size(), static_cast<qsizetype>(std::size(cases)));
  EXPECT_EQ(comments.front(), QStringLiteral("it broke"));

  language = QStringLiteral("ru");
  // The outcome of the last case, diag-503, is put into the new language without another sending.
  EXPECT_EQ(screen->note(), QStringLiteral("Сервер недоступен. Попробуй позже."));
}

TEST_F(ReportScreenTest, ANetworkFailureSpeaksOfTheInternetOnlyWhileOffline) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const QString base = QStringLiteral("https://localhost:%1/app/").arg(closed.serverPort());
  // Nothing listens on the port from here on, so the sending fails at the network and no server
  // reply is involved.
  closed.close();
  QString key = QStringLiteral("any-key-123");
  auto screen = screenFor(&key, base);
  screen->open();
  online = false;
  screen->send();
  ASSERT_TRUE(runUntil([&] { return done(*screen); }));
  ASSERT_EQ(screen->state(), ReportScreenState::Failed);
  EXPECT_EQ(screen->note(), QStringLiteral("No internet. Check your connection and try again."));
  online = true;
  // The same failure reads differently once online changes, so the text is chosen when the note is
  // read, not when the sending fails.
  EXPECT_EQ(screen->note(), QStringLiteral("The server is unavailable. Try again later."));
}

TEST_F(ReportScreenTest, TheCommentStopsAtItsLimitAndNothingOutlivesTheScreen) {
  QString key = QStringLiteral("diag-ok");
  auto screen = screenFor(&key);
  screen->open();
  screen->setComment(QString(1200, QLatin1Char('a')));
  // Of the 1200 characters set, the first 1000 stay; the longer text is cut, not refused.
  EXPECT_EQ(screen->comment().size(), 1000);
  EXPECT_EQ(screen->counter(), QStringLiteral("1000 / 1000"));
  screen->toggleDisclosure();
  EXPECT_TRUE(screen->expanded());
  screen->toggleDisclosure();
  EXPECT_FALSE(screen->expanded());
  screen->send();
  ASSERT_TRUE(runUntil([&] { return done(*screen); }));
  EXPECT_EQ(screen->state(), ReportScreenState::Sent);
  screen->setComment(QStringLiteral("changed after sending"));
  // The new text has 21 characters, so a size of 1000 shows that the sent comment was kept.
  EXPECT_EQ(screen->comment().size(), 1000);

  // Back with nothing to return to goes home and keeps nothing.
  screen->back();
  EXPECT_EQ(went, QStringList{QStringLiteral("/")});
  EXPECT_EQ(screen->sending(), nullptr);
  screen->open();
  EXPECT_EQ(screen->state(), ReportScreenState::Idle);
  EXPECT_TRUE(screen->comment().isEmpty());
  EXPECT_EQ(screen->note(), QString());

  // A sending still running when the screen closes ends without showing anything.
  screen->send();
  // An empty comment does not stop a sending.
  EXPECT_EQ(screen->state(), ReportScreenState::Sending);
  screen->close();
  EXPECT_EQ(screen->state(), ReportScreenState::Idle);
  // Leaves the abandoned sending 500 ms to finish, so a late result would show up in the state
  // checked next.
  runUntil([] { return false; }, 500);
  EXPECT_EQ(screen->state(), ReportScreenState::Idle);
}

}  // namespace
}  // namespace karvo
