// The daemon's table of update keys and the digest form of an update. The daemon refuses every
// "update" request, so nothing consults them yet; they are decoded at start-up so that a build
// with a broken embedded key does not start.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "error.h"

namespace ostrel {

inline constexpr std::string_view kUpdateKeyId = "karvo-update-2026-09";

// Key id -> Ed25519 public key (32 bytes).
using UpdateKeys = std::map<std::string, std::array<unsigned char, 32>, std::less<>>;

// The table with its single entry kUpdateKeyId. `keyText` is the key in unpadded base64url
// (trailing "=" are dropped first); anything that does not decode to exactly 32 bytes fails with
// "invalid embedded update key".
Result<UpdateKeys> loadUpdateKeys(std::string_view keyText);

// True for a SHA-256 digest in lower-case hexadecimal: exactly 64 of [0-9a-f].
bool isSha256Hex(std::string_view text);

}  // namespace ostrel
