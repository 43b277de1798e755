// The daemon's log: one line per event on standard error, each line beginning with the UTC date
// and time ("2026/12/15 02:30:00 "). The service manager keeps the stream.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Writes "YYYY/MM/DD hh:mm:ss " + message + "\n" (no line feed added when the message ends in
// one) to standard error with a single write, so lines of concurrent threads never interleave.
void logLine(std::string_view message);

// The %q form of a text: double quotes around it, with backslash escapes for quotes, backslashes,
// control characters, non-printable characters and bytes that are not valid UTF-8.
std::string quoted(std::string_view text);

// The %.64s form: at most the first `limit` characters (UTF-8 code points, an invalid byte
// counting as one) of `text`.
std::string firstChars(std::string_view text, size_t limit = 64);

}  // namespace ostrel
