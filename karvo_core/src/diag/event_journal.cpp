// The bounded in-memory journal and the JSON form of its entries.
#include "diag/event_journal.h"

#include <QString>
#include <cstdio>
#include <ctime>

namespace karvo {
namespace {

// Keeps recent events in a bounded queue and renders single entries as JSON. Recording stamps an
// event with the journal's clock, cleans and shortens its text, then appends it and trims the
// queue from the front. Reading back the recent window uses the same clock, so stamps and cutoff
// stay comparable.
constexpr std::string_view kEllipsis = "\u2026";

// The message as valid UTF-8 (bytes that do not decode become U+FFFD, so the JSON form can
// always be written), cut to its first `limit` code points plus the ellipsis when longer.
std::string boundedMessage(std::string_view msg, size_t limit) {
  const QString text = QString::fromUtf8(msg.data(), static_cast<qsizetype>(msg.size()));
  qsizetype end = 0;
  size_t count = 0;
  while (end < text.size() && count < limit) {
    // QString holds UTF-16, so a surrogate pair is two units but one code point. Stepping over
    // both keeps the cut from splitting a character.
    end += (text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate())
               ? 2
               : 1;
    ++count;
  }
  // With a limit of 500, a text of exactly 500 code points ends here uncut; one of 501 keeps 500
  // and gains the ellipsis.
  if (end >= text.size()) return text.toStdString();
  return text.left(end).toStdString().append(kEllipsis);
}

}  // namespace

std::string_view eventLevelName(EventLevel level) {
  switch (level) {
    case EventLevel::info:
      return "info";
    case EventLevel::warn:
      return "warn";
    case EventLevel::error:
      return "error";
  }
  return "info";
}

EventJournal::EventJournal(JournalClock clock) : _clock(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced before the first record.
  if (!_clock) _clock = [] { return std::chrono::system_clock::now(); };
}

void EventJournal::record(EventLevel level, std::string_view msg) {
  _entries.push_back(JournalEntry{_clock(), level, boundedMessage(msg, maxMessageLength)});
  while (_entries.size() > maxEntries) _entries.pop_front();
}

std::vector<JournalEntry> EventJournal::recent() const {
  const auto since = _clock() - recentWindow;
  std::vector<JournalEntry> out;
  for (const JournalEntry& entry : _entries) {
    // Checks the whole queue instead of stopping at the first match, because a system clock set
    // back can leave stamps out of order.
    if (entry.t >= since) out.push_back(entry);
  }
  return out;
}

std::string journalTimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the time of day is never negative: one microsecond
  // before the epoch is 23:59:59.999999 on 1969-12-31.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{us - day};
  const auto micros = tod.subseconds().count();
  char buffer[64];
  // 5000 microseconds print as .005, while 5001 print as .005001.
  if (micros % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                  static_cast<int>(micros / 1000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                  static_cast<int>(micros));
  }
  return buffer;
}

nlohmann::ordered_json EventJournal::toJson(const JournalEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["t"] = journalTimeText(entry.t);
  out["level"] = eventLevelName(entry.level);
  out["msg"] = entry.msg;
  return out;
}

}  // namespace karvo
