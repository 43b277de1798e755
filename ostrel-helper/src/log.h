// The daemon's log: one line per event on standard error, each line beginning with the UTC date
// and time ("2026/12/15 02:30:00 "). The service manager keeps the stream.
#pragma once

#include <string>
#include <string_view>

#include "policy/text_forms.h"  // quoted (%q) and firstChars (%.64s)

namespace ostrel {

// Writes "YYYY/MM/DD hh:mm:ss " + message + "\n" (no line feed added when the message ends in
// one) to standard error with a single write, so lines of concurrent threads never interleave.
void logLine(std::string_view message);

}  // namespace ostrel
