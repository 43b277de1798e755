// The freshness assessment of a catalog.
#include "catalog/catalog_freshness.h"

namespace karvo {
namespace {

// a - b in microseconds. 128 bits: two arbitrary 64-bit instants may differ by more than 2^63.
__int128 micros(CatalogTime a, CatalogTime b) {
  // Widening the left operand is enough: the right one is converted too before the subtraction.
  return static_cast<__int128>(a.time_since_epoch().count()) - b.time_since_epoch().count();
}

}  // namespace

std::string_view catalogFreshnessName(CatalogFreshness freshness) {
  switch (freshness) {
    case CatalogFreshness::fresh:
      return "fresh";
    case CatalogFreshness::stale:
      return "stale";
    case CatalogFreshness::expired:
      return "expired";
  }
  return "fresh";
}

CatalogFreshnessState CatalogFreshnessPolicy::assess(std::optional<CatalogTime> expiresAt,
                                                     std::optional<CatalogTime> fetchedAt,
                                                     CatalogTime issuedAt, CatalogTime now) const {
  __int128 age = micros(now, issuedAt);
  // The age counts from the earlier of issue and last fetch: fetched a minute ago but issued two
  // hours ago gives 120 minutes, which is stale under the default policy.
  if (fetchedAt && micros(now, *fetchedAt) > age) age = micros(now, *fetchedAt);
  if (age < 0) age = 0;

  const __int128 grace = expiryGrace.count();
  CatalogFreshnessState state;
  state.clockUnknown = micros(issuedAt, now) > grace;
  // Strictly more than the grace: exactly 24 h past expiresAt is not yet expired by default. When
  // clockUnknown is set, age alone chooses between stale and fresh.
  if (!state.clockUnknown && expiresAt && micros(now, *expiresAt) > grace) {
    state.freshness = CatalogFreshness::expired;
  } else if (age >= staleAfter.count()) {
    state.freshness = CatalogFreshness::stale;
  } else {
    state.freshness = CatalogFreshness::fresh;
  }
  return state;
}

}  // namespace karvo
