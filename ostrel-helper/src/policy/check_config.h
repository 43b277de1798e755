// The admission policy for core configurations: decides whether a sing-box configuration that an
// unprivileged user supplied may be run by the root daemon. The admitted bytes are used exactly
// as read; the policy never changes them.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ostrel {

// None when `content` is admitted; otherwise one error whose text begins with
// "config rejected: " and names the first rule that failed.
MaybeError checkConfig(std::string_view content);

// Unicode lower-case mapping of each character (invalid UTF-8 bytes become U+FFFD).
std::string lowerCaseKey(std::string_view key);

// Whether `key` equals the lower-case ASCII `target` under Unicode simple case folding, the way
// the core matches member names (so "ſ" matches "s" and the Kelvin sign matches "k").
bool foldEqualsAscii(std::string_view key, std::string_view target);

}  // namespace ostrel
