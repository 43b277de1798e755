// UTF-8 decoding and encoding shared by the daemon's JSON reader, writer and log texts. Invalid
// input is reported one byte at a time, so that a caller can put U+FFFD in place of each bad byte.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

struct Utf8Step {
  char32_t codePoint = 0;
  size_t length = 1;   // bytes taken when valid
  bool valid = false;  // false: the byte at the position starts no well-formed sequence
};

// Decodes the sequence at text[i] (i < text.size()). Overlong forms, surrogates and code points
// above U+10FFFF are invalid.
inline Utf8Step decodeUtf8(std::string_view text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  unsigned char b0 = s[i];
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xc0) == 0x80; };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return {};
    return {static_cast<char32_t>(((b0 & 0x1f) << 6) | (s[i + 1] & 0x3f)), 2, true};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return {};
    char32_t c = ((b0 & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
    if (c < 0x800 || (c >= 0xd800 && c <= 0xdfff)) return {};
    return {c, 3, true};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {};
    char32_t c = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) |
                 (s[i + 3] & 0x3f);
    if (c < 0x10000 || c > 0x10ffff) return {};
    return {c, 4, true};
  }
  return {};
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace ostrel
