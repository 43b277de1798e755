// Catalog times as ISO 8601 text in UTC, for every instant a claim can name (years up to +275760,
// which std::chrono's system clock, counted in nanoseconds, cannot reach past 2262), and back.
#pragma once

#include <optional>
#include <string>

#include "catalog/catalog_envelope.h"

namespace karvoctl {

// 2026-12-15T02:28:34.123Z; years outside 0000..9999 in the expanded form +275760-09-13T....
[[nodiscard]] std::string isoUtc(karvo::CatalogTime t);

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), fraction up to microseconds; none otherwise.
[[nodiscard]] std::optional<karvo::CatalogTime> parseIsoUtc(const std::string& s);

}  // namespace karvoctl
