// The report document: member order, times, the limits of comment, events and lines, the halving
// to the size limit and the gzip stream.
#include "diag/diag_report.h"

#include <gtest/gtest.h>

#include "gunzip.h"

namespace karvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const ReportTime kNow = sys_days{2026y / 12 / 15} + 2h + 38min + 42s + 120ms + 5us;

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

std::vector<JournalEntry> events(size_t count, size_t length = 20) {
  std::vector<JournalEntry> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({kNow + milliseconds(i), EventLevel::info,
                   "event " + std::to_string(i) + " " + std::string(length, 'x')});
  }
  return out;
}

QStringList lines(int count, int length = 20) {
  QStringList out;
  for (int i = 0; i < count; ++i) {
    out << QStringLiteral("line %1 ").arg(i) + QString(length, QLatin1Char('y'));
  }
  return out;
}

const ReportScrubber kPlain({}, {}, std::nullopt);

DiagReport sample(const std::vector<JournalEntry>& ev = events(2),
                  const QStringList& ln = lines(2)) {
  DiagState state;
  state.tunnel = "connected";
  state.location = "nl-ams";
  state.coolingDownUntil = kNow;
  state.catalog.sequence = 4;
  state.catalog.fetchedAt = kNow;
  state.catalog.freshness = "fresh";
  state.catalog.clockUnknown = false;
  DiagEngine engine;
  engine.selectedTag = "nl-ams";
  engine.helper = DiagHelperStatus{true, 4242, std::nullopt};
  return DiagReport::build(DiagApp{"1.3.17", 2027, "linux", "Debian 12", ""}, "  hello  ", engine,
                           ln, ev, DiagNetwork{"wifi", ""}, kPlain, state);
}

TEST(DiagReport, MembersInOrderAndTimesInUtcMilliseconds) {
  const Json doc = toJson(sample());
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"schema", "app", "network", "state", "engine",
                                                 "comment", "events", "engineLog"}));
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(keys(doc["app"]),
            (std::vector<std::string>{"version", "build", "platform", "os", "device"}));
  EXPECT_EQ(doc["app"]["build"], 2027);
  EXPECT_EQ(keys(doc["network"]), (std::vector<std::string>{"type", "carrier"}));
  EXPECT_EQ(keys(doc["state"]),
            (std::vector<std::string>{"tunnel", "location", "ruDirect", "excludedApps", "alwaysOn",
                                      "lockdown", "watchdog", "catalog"}));
  EXPECT_EQ(keys(doc["state"]["watchdog"]),
            (std::vector<std::string>{"lastOutcome", "coolingDownUntil"}));
  EXPECT_EQ(doc["state"]["watchdog"]["coolingDownUntil"], "2026-12-15T02:38:42.120Z");
  EXPECT_EQ(keys(doc["state"]["catalog"]),
            (std::vector<std::string>{"sequence", "fetchedAt", "issuedAt", "expiresAt", "freshness",
                                      "clockUnknown"}));
  EXPECT_EQ(doc["state"]["catalog"]["issuedAt"], nullptr);
  EXPECT_EQ(keys(doc["engine"]), (std::vector<std::string>{"configSha256", "selectedTag",
                                                           "coreVersion", "autoLeaf", "helper"}));
  EXPECT_EQ(doc["engine"]["configSha256"], nullptr);
  EXPECT_EQ(doc["engine"]["helper"], (Json{{"running", true}, {"pid", 4242}, {"build", nullptr}}));
  EXPECT_EQ(doc["comment"], "hello");
  EXPECT_EQ(keys(doc["events"][0]), (std::vector<std::string>{"t", "level", "msg"}));
}

TEST(DiagReport, CutsCommentEventsAndLines) {
  // 1,500 characters (two UTF-16 units each): the first 1,000 characters are kept.
  QString comment;
  for (int i = 0; i < 1500; ++i) comment += QString::fromUtf8("\xF0\x9F\x98\x80");
  const DiagReport report =
      DiagReport::build({}, comment, {}, lines(600), events(600), {}, kPlain, {});
  EXPECT_EQ(report.comment.size(), 2000);
  ASSERT_EQ(report.events.size(), 500u);
  EXPECT_EQ(report.events.front().msg.substr(0, 10), "event 100 ");
  ASSERT_EQ(report.engineLog.size(), 500);
  EXPECT_TRUE(report.engineLog.front().startsWith(QStringLiteral("line 100 ")));
}

TEST(DiagReport, SecretRunningOverTheCutGoesToo) {
  const ReportScrubber scrubber({}, {QStringLiteral("s3cr3t-value")}, std::nullopt);
  std::vector<JournalEntry> ev = events(501);
  ev[0].msg = "dropped s3cr";
  ev[1].msg = "3t-value kept";
  QStringList ln = lines(501);
  ln[0] = QStringLiteral("dropped s3cr3t-");
  ln[1] = QStringLiteral("value kept");
  const DiagReport r = DiagReport::build({}, {}, {}, ln, ev, {}, scrubber, {});
  ASSERT_EQ(r.events.size(), 500u);
  EXPECT_EQ(r.events.front().msg, "<redacted> kept");
  ASSERT_EQ(r.engineLog.size(), 500);
  EXPECT_EQ(r.engineLog.front().toStdString(), "<redacted> kept");
  EXPECT_EQ(r.engineLog.back().toStdString(), "line 500 " + std::string(20, 'y'));
}

TEST(DiagReport, ScrubsCommentMessagesLinesAndEngineTextsButNotState) {
  const ReportScrubber scrubber({}, {QStringLiteral("s3cr3t-value")}, std::nullopt);
  DiagEngine engine;
  engine.autoLeaf = "leaf via 203.0.113.1";
  engine.helper = DiagHelperStatus{true, 1, "b s3cr3t-value"};
  DiagState state;
  state.location = "s3cr3t-value";  // a state fact is not text of the user's
  // The last two messages hold one secret between them.
  std::vector<JournalEntry> ev{{kNow, EventLevel::warn, "uses s3cr3t-value"},
                               {kNow, EventLevel::info, "then s3cr"},
                               {kNow, EventLevel::info, "3t-value"}};
  const DiagReport r = DiagReport::build(
      {}, "my s3cr3t-value", engine,
      {QStringLiteral("to 8.8.4.4 with s3cr3t-value"), QStringLiteral("at /home/ann/x")}, ev, {},
      scrubber, state);
  EXPECT_EQ(r.comment.toStdString(), "my <redacted>");
  EXPECT_EQ(r.events[0].msg, "uses <redacted>");
  EXPECT_EQ(r.events[0].level, EventLevel::warn);
  EXPECT_EQ(r.events[1].msg, "then <redacted>");
  EXPECT_EQ(r.events[2].msg, "<redacted>");
  EXPECT_EQ(r.engineLog[0].toStdString(), "to <host> with <redacted>");
  EXPECT_EQ(r.engineLog[1].toStdString(), "at /home/<user>/x");
  EXPECT_EQ(*r.engine.autoLeaf, "leaf via <host>");
  EXPECT_EQ(*r.engine.helper->build, "b <redacted>");
  EXPECT_EQ(r.state.location, "s3cr3t-value");
}

TEST(DiagReport, HalvesTheListsUntilTheTextFits) {
  // 600 events of 500 characters and 600 lines of 400: the last 500 of each are kept, then
  // halved to 250, which fits 262,144 bytes.
  const DiagReport report = sample(events(600, 480), lines(600, 400));
  const std::string text = diagReportText(report);
  EXPECT_LE(text.size(), DiagReport::maxJsonBytes);
  const Json doc = Json::parse(text);
  ASSERT_EQ(doc["events"].size(), 250u);
  EXPECT_EQ(doc["events"].back()["msg"].get<std::string>().substr(0, 10), "event 599 ");
  EXPECT_EQ(doc["events"].front()["msg"].get<std::string>().substr(0, 10), "event 350 ");
  ASSERT_EQ(doc["engineLog"].size(), 250u);
  EXPECT_EQ(doc["engineLog"].front().get<std::string>().substr(0, 9), "line 350 ");

  // Odd counts keep the later half rounded up; fixed parts alone over the limit empty both lists.
  DiagReport huge = sample(events(3), lines(1));
  huge.state.location = std::string(DiagReport::maxJsonBytes, 'l');
  const Json emptied = Json::parse(diagReportText(huge));
  EXPECT_TRUE(emptied["events"].empty());
  EXPECT_TRUE(emptied["engineLog"].empty());
}

TEST(DiagReport, EncodesAsAGzipStreamOfTheCompactText) {
  const DiagReport report = sample();
  const std::string encoded = encodeDiagReport(report);
  ASSERT_GE(encoded.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(encoded[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(encoded[1]), 0x8b);
  EXPECT_EQ(testing::gunzip(encoded), diagReportText(report));
  EXPECT_EQ(diagReportText(report), toJson(report).dump());
}

}  // namespace
}  // namespace karvo
