// Strict JSON decoding for catalog trust: JSON that is also free of duplicate member names,
// unpaired surrogate escapes, non-integer numbers, integers outside a safe range and nesting
// deeper than 32 levels. Every refusal is a CatalogRefused.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "catalog/catalog_refused.h"

namespace karvo {

// 2^53 - 1: the largest magnitude every JSON implementation represents exactly.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;
// Containers admitted one inside another, the top-level object counting as the first.
inline constexpr int kMaxJsonDepth = 32;

// Decodes `text` (already strict-UTF-8-decoded) into its top-level object, members in document
// order. Every refusal carries `kind`, except the two number refusals, which carry
// CatalogRefusal::number. Errors that are not about the document (out of memory) pass through.
[[nodiscard]] nlohmann::ordered_json decodeStrictObject(std::string_view text,
                                                        int64_t maxSafeInteger,
                                                        CatalogRefusal kind);

// The surrogate-escape check alone: throws "an unpaired surrogate escape" with `kind`.
void rejectLoneSurrogates(std::string_view text, CatalogRefusal kind);

namespace detail {
// Bracket-depth pre-scan of the raw text: throws "nested too deep" with `kind` beyond
// kMaxJsonDepth open brackets. Runs before the parser so that it never sees deeper input.
void rejectDeepNesting(std::string_view text, CatalogRefusal kind);
}  // namespace detail

}  // namespace karvo
