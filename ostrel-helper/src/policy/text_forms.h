// Text forms used in the daemon's messages: %q (a quoted text with escapes) and %.64s (at most the
// first 64 characters).
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The %q form of a text: double quotes around it, with backslash escapes for quotes, backslashes,
// control characters, non-printable characters and bytes that are not valid UTF-8.
std::string quoted(std::string_view text);

// The %.64s form: at most the first `limit` characters (UTF-8 code points, an invalid byte
// counting as one) of `text`.
std::string firstChars(std::string_view text, size_t limit = 64);

}  // namespace ostrel
