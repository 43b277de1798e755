// How fresh a catalog is: judged on demand from its claims, the time of the last successful fetch
// and the local clock. Reported in diagnostics; it changes nothing by itself.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "catalog/catalog_envelope.h"

namespace karvo {

enum class CatalogFreshness { fresh, stale, expired };

// "fresh", "stale" or "expired".
[[nodiscard]] std::string_view catalogFreshnessName(CatalogFreshness freshness);

struct CatalogFreshnessState {
  CatalogFreshness freshness = CatalogFreshness::fresh;
  // The local clock lags the issuer by more than the expiry grace and cannot judge expiry.
  bool clockUnknown = false;

  bool operator==(const CatalogFreshnessState&) const = default;
};

struct CatalogFreshnessPolicy {
  std::chrono::microseconds staleAfter = std::chrono::hours(1);
  std::chrono::microseconds expiryGrace = std::chrono::hours(24);

  // All differences are taken in microseconds, without overflow for any instants.
  [[nodiscard]] CatalogFreshnessState assess(std::optional<CatalogTime> expiresAt,
                                             std::optional<CatalogTime> fetchedAt,
                                             CatalogTime issuedAt, CatalogTime now) const;
};

// The one policy the program uses: stale after an hour, expired a day past expiresAt.
inline constexpr CatalogFreshnessPolicy kCatalogFreshnessPolicy{};

}  // namespace karvo
