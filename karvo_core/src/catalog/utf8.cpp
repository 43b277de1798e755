// Strict UTF-8 validation (RFC 3629 well-formed sequences only).
#include "catalog/utf8.h"

namespace karvo::detail {

size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  size_t extra = 0;
  // Bounds of the second byte narrow the ranges that would be overlong, surrogates or too large.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= extra) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i <= extra; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return extra + 1;
}

bool isStrictUtf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t length = utf8SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace karvo::detail
