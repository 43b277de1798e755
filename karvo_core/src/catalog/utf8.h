// Strict UTF-8 validation for bytes that arrive from outside (header and payload of a signed
// statement): no replacement, no overlong forms, no encoded surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace karvo::detail {

[[nodiscard]] bool isStrictUtf8(std::string_view bytes) noexcept;

// Length (2 to 4) of the well-formed multi-byte sequence starting at `p` (whose first byte is
// 0x80 or above), or 0 when there is none before `end`.
[[nodiscard]] size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept;

}  // namespace karvo::detail
