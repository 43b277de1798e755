// The event journal: message and entry bounds, the recent() window and the JSON form.
#include "diag/event_journal.h"

#include <gtest/gtest.h>

#include <string>

namespace karvo {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  system_clock::time_point now = sys_days{2026y / 12 / 15} + 2h + 38min + 42s;
  JournalClock fn() {
    return [this] { return now; };
  }
};

std::string repeated(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(EventJournal, CutsLongMessagesAtFiveHundredCharacters) {
  struct Case {
    const char* name;
    std::string msg;
    std::string stored;
  };
  const Case cases[] = {
      {"exactly 500", repeated("a", 500), repeated("a", 500)},
      {"501", repeated("a", 500) + "b", repeated("a", 500) + "\u2026"},
      {"much longer", repeated("xy", 2000), repeated("xy", 250) + "\u2026"},
      // Characters, not bytes: 500 two-byte letters stay whole; the 501st is cut.
      {"500 Cyrillic", repeated("\u0436", 500), repeated("\u0436", 500)},
      {"501 Cyrillic", repeated("\u0436", 501), repeated("\u0436", 500) + "\u2026"},
      // A character outside the BMP counts once and is never split.
      {"emoji at the cut", repeated("a", 499) + "\U0001F600\U0001F600",
       repeated("a", 499) + "\U0001F600\u2026"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EventJournal journal;
    journal.info(c.msg);
    ASSERT_EQ(journal.entries().size(), 1u) << c.name;
    EXPECT_EQ(journal.entries()[0].msg, c.stored) << c.name;
  }
}

TEST(EventJournal, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EventJournal journal;
  journal.warn(std::string("bad \xC3\x28 byte"));
  const std::string msg = journal.entries()[0].msg;
  EXPECT_EQ(msg, "bad \uFFFD( byte");
  // The JSON form can always be written out.
  EXPECT_NO_THROW((void)EventJournal::toJson(journal.entries()[0]).dump());
}

TEST(EventJournal, KeepsTheLatestFiveHundredEntries) {
  ManualClock clock;
  EventJournal journal(clock.fn());
  for (int i = 1; i <= 500; ++i) journal.info("line " + std::to_string(i));
  ASSERT_EQ(journal.entries().size(), 500u);
  EXPECT_EQ(journal.entries().front().msg, "line 1");

  journal.error("line 501");
  const auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().msg, "line 2");
  EXPECT_EQ(entries.back().msg, "line 501");
  EXPECT_EQ(entries.back().level, EventLevel::error);
}

TEST(EventJournal, RecentReturnsTheLastThirtyMinutesInOrder) {
  ManualClock clock;
  EventJournal journal(clock.fn());
  const auto start = clock.now;
  journal.info("31 minutes old");
  clock.now = start + 1min;
  journal.warn("30 minutes old");
  clock.now = start + 2min;
  journal.info("29 minutes old");
  clock.now = start + 31min;
  journal.error("new");

  const auto recent = journal.recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].msg, "30 minutes old");  // exactly at the window's edge: kept
  EXPECT_EQ(recent[1].msg, "29 minutes old");
  EXPECT_EQ(recent[2].msg, "new");
  EXPECT_EQ(recent[0].t, start + 1min);

  // recent() is a copy: later lines do not change what the caller holds.
  journal.info("later");
  EXPECT_EQ(recent.size(), 3u);
  EXPECT_EQ(journal.recent().size(), 4u);
}

TEST(EventJournal, JsonFormInUtcWithMillisecondsOrMicroseconds) {
  const auto base = sys_days{2026y / 12 / 15} + 2h + 38min + 42s;
  struct Case {
    system_clock::time_point t;
    EventLevel level;
    const char* json;
  };
  const Case cases[] = {
      {base, EventLevel::info, R"({"t":"2026-12-15T02:38:42.000Z","level":"info","msg":"m"})"},
      {base + 120ms, EventLevel::warn,
       R"({"t":"2026-12-15T02:38:42.120Z","level":"warn","msg":"m"})"},
      {base + 120005us, EventLevel::error,
       R"({"t":"2026-12-15T02:38:42.120005Z","level":"error","msg":"m"})"},
      {sys_days{1999y / 1 / 2} + 23h + 59min + 59s + 999999us, EventLevel::info,
       R"({"t":"1999-01-02T23:59:59.999999Z","level":"info","msg":"m"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventJournal::toJson(JournalEntry{c.t, c.level, "m"}).dump(), c.json);
  }
}

}  // namespace
}  // namespace karvo
