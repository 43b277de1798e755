// Strict UTF-8 validation for bytes that arrive from outside (header and payload of a signed
// statement): no replacement, no overlong forms, no encoded surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace karvo::detail {

[[nodiscard]] bool isStrictUtf8(std::string_view bytes) noexcept;

}  // namespace karvo::detail
