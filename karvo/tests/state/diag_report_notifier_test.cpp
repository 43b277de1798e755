// The report notifier: its states, the re-entry guard, failures as `unavailable`, no manifest URL
// as `unknownKey`, and a result dropped once the screen's notifier is gone.
#include "state/diag_report_notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <memory>
#include <stdexcept>

#include "net/event_wakeup.h"

namespace karvo {
namespace {

// Drives DiagReportNotifier through scripted steps for the URL, the report and the send, with no
// network. A test builds a Script, hands its steps() to a notifier, calls send() and turns the Qt
// event loop until the state or a flag settles. The two sides meet in the Script: the closures
// hold its address, read its settings and write back what they saw. It therefore has to outlive
// both the notifier and a send that is still suspended.
void ensureEventLoop() {
  if (QCoreApplication::instance()) return;
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these are
  // static like the application itself.
  static int argc = 1;
  static char name[] = "karvo_report_notifier_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

template <typename Done>
void runUntil(Done done) {
  // After 5 s the wait ends without an error, so callers check the outcome themselves.
  const QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
}

// Steps the test controls: the send waits for `release` when `hold` is set.
struct Script {
  std::optional<QString> url = QStringLiteral("https://h.example/app/key12345");
  bool collectFails = false;
  DiagResult result = DiagSent{"rep-1"};
  bool hold = false;
  EventWakeup release;
  int collected = 0;
  bool sendEnded = false;
  std::string sentBody;

  DiagReportNotifier::Steps steps() {
    return {[this]() -> QCoro::Task<std::optional<QString>> { co_return url; },
            [this](QString comment, QString) -> QCoro::Task<DiagReport> {
              ++collected;
              // The co_return below makes this lambda a coroutine, so the error is kept in the
              // task and surfaces where the task is awaited.
              if (collectFails) throw std::runtime_error("no state");
              DiagReport report;
              report.comment = comment;
              co_return report;
            },
            [this](QString, std::string body) -> QCoro::Task<DiagResult> {
              sentBody = std::move(body);
              if (hold) co_await release.wait();
              sendEnded = true;
              co_return result;
            }};
  }
};

TEST(DiagReportNotifier, SentAndFailedStates) {
  ensureEventLoop();
  struct Case {
    const char* name;
    std::function<void(Script&)> setUp;
    const char* state;
    const char* reportId;
    const char* refusal;
  };
  const Case cases[] = {
      {"sent", [](Script&) {}, "sent", "rep-1", ""},
      {"refused",
       [](Script& s) {
         s.result = DiagRefused{DiagRefusal::tooOften, 429, std::nullopt};
       },
       "failed", "", "tooOften"},
      {"noUrl", [](Script& s) { s.url.reset(); }, "failed", "", "unknownKey"},
      {"collectFails", [](Script& s) { s.collectFails = true; }, "failed", "", "unavailable"},
  };
  for (const Case& c : cases) {
    Script script;
    c.setUp(script);
    DiagReportNotifier notifier(script.steps());
    EXPECT_EQ(notifier.stateName(), "idle");
    notifier.send(QStringLiteral("hello"));
    // This relies on send() having left idle before it returns; otherwise the condition would hold
    // at once.
    runUntil([&] { return notifier.state() != DiagReportNotifier::State::sending; });
    EXPECT_EQ(notifier.stateName(), c.state) << c.name;
    EXPECT_EQ(notifier.reportId(), c.reportId) << c.name;
    EXPECT_EQ(notifier.refusalName(), c.refusal) << c.name;
  }
}

TEST(DiagReportNotifier, SendsTheEncodedReportOnceWhileSending) {
  ensureEventLoop();
  Script script;
  script.hold = true;
  DiagReportNotifier notifier(script.steps());
  notifier.send(QStringLiteral("first"));
  notifier.send(QStringLiteral("second"));
  EXPECT_EQ(notifier.stateName(), "sending");
  // No event loop has run yet: the first send() got through collecting and encoding inside the
  // call and stopped at the held step. The second call found the state at sending, so the count
  // stays 1.
  EXPECT_EQ(script.collected, 1);
  ASSERT_GE(script.sentBody.size(), 2u);
  EXPECT_EQ(script.sentBody.substr(0, 2), "\x1f\x8b");
  script.release.poke();
  runUntil([&] { return notifier.state() == DiagReportNotifier::State::sent; });
  EXPECT_EQ(notifier.stateName(), "sent");
  // Sent (and failed) may send again.
  notifier.send(QStringLiteral("again"));
  EXPECT_EQ(script.collected, 2);
  script.release.poke();
  runUntil([&] { return notifier.state() == DiagReportNotifier::State::sent; });
  EXPECT_EQ(notifier.stateName(), "sent");
}

TEST(DiagReportNotifier, DropsTheResultAfterTheScreenIsLeft) {
  ensureEventLoop();
  Script script;
  script.hold = true;
  auto notifier = std::make_unique<DiagReportNotifier>(script.steps());
  notifier->send(QStringLiteral("bye"));
  notifier.reset();
  script.release.poke();
  // The sending runs to its end without touching the destroyed notifier (a sanitizer build
  // would see a use after free).
  runUntil([&] { return script.sendEnded; });
  // sendEnded is set just before the step returns its result, so one more turn lets anything still
  // queued after it run.
  QCoreApplication::processEvents();
  EXPECT_TRUE(script.sendEnded);
}

}  // namespace
}  // namespace karvo
