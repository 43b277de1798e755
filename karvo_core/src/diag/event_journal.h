// The event journal: the application's short, in-memory memory of what happened, as timestamped
// lines with a level. Bounded in entries and in message length; nothing is written to disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

enum class EventLevel { info, warn, error };

// "info", "warn" or "error".
[[nodiscard]] std::string_view eventLevelName(EventLevel level);

using JournalClock = std::function<std::chrono::system_clock::time_point()>;

struct JournalEntry {
  std::chrono::system_clock::time_point t;  // when it was recorded
  EventLevel level = EventLevel::info;
  std::string msg;  // valid UTF-8, at most 500 characters plus the ellipsis
};

// One per process, shared by every writer. Single-threaded like the UI that owns it: no lock.
class EventJournal {
 public:
  static constexpr size_t maxEntries = 500;
  static constexpr size_t maxMessageLength = 500;  // characters (Unicode code points)
  static constexpr std::chrono::seconds recentWindow{1800};

  // `clock` is the time source (the system clock unless a test supplies its own).
  explicit EventJournal(JournalClock clock = {});

  // Cuts msg to its first 500 characters followed by "…" when it is longer, appends it with the
  // current time and drops the oldest entries beyond 500. Bytes that are not UTF-8 become U+FFFD.
  void record(EventLevel level, std::string_view msg);
  void info(std::string_view msg) { record(EventLevel::info, msg); }
  void warn(std::string_view msg) { record(EventLevel::warn, msg); }
  void error(std::string_view msg) { record(EventLevel::error, msg); }

  // A copy of the entries not older than 30 minutes, oldest first.
  [[nodiscard]] std::vector<JournalEntry> recent() const;
  // Every entry kept, oldest first.
  [[nodiscard]] std::vector<JournalEntry> entries() const {
    return {_entries.begin(), _entries.end()};
  }

  // {"t": UTC ISO 8601 with milliseconds (microseconds when not zero) and "Z", "level", "msg"}.
  [[nodiscard]] static nlohmann::ordered_json toJson(const JournalEntry& entry);

 private:
  JournalClock _clock;
  std::deque<JournalEntry> _entries;
};

// The UTC text form used in the JSON form of an entry, for example "2026-12-15T02:38:42.120Z" or
// "2026-12-15T02:38:42.120005Z".
[[nodiscard]] std::string journalTimeText(std::chrono::system_clock::time_point t);

}  // namespace karvo
