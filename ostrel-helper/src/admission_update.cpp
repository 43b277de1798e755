// Update-key table and digest form.
#include "admission_update.h"

#include <vector>

namespace ostrel {

namespace {

// Turns the embedded base64url key text into a key table with one entry, and checks the written
// form of digests. loadUpdateKeys maps each character through base64urlValue, where -1 makes the
// whole key invalid.
int base64urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Result<UpdateKeys> loadUpdateKeys(std::string_view keyText) {
  const Error invalid("invalid embedded update key");
  while (!keyText.empty() && keyText.back() == '=') keyText.remove_suffix(1);
  std::vector<unsigned char> bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : keyText) {
    const int v = base64urlValue(c);
    if (v < 0) return invalid;
    // Each character adds 6 bits, and a byte is taken off the top once 8 are waiting. A 32-byte
    // key has 43 characters, or 258 bits, which leaves 2 bits that must be zero.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  // Leftover bits must be zero padding of the last character, fewer than one byte.
  if (bytes.size() != 32 || (bits & ((1U << count) - 1)) != 0) return invalid;
  UpdateKeys keys;
  auto& key = keys[std::string(kUpdateKeyId)];
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return keys;
}

// Uppercase digits are refused, so a digest has a single accepted spelling.
bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ostrel
