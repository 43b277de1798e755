// The claims a catalog envelope's payload makes about its catalog (issuer, trust domain, version,
// validity) and the catalog version with its ordering, used to refuse rollbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace karvo {

// A UTC instant with microsecond resolution (claims carry milliseconds; the freshness policy
// measures in microseconds). Every instant a claim can name fits: at most 8.64e18 us.
using CatalogTime = std::chrono::sys_time<std::chrono::microseconds>;

// The latest instant a claim may name: 8,640,000,000,000,000 ms after the epoch.
inline constexpr int64_t kMaxCatalogTimeMillis = 8'640'000'000'000'000;

struct CatalogVersion {
  std::string catalogId;        // the catalog line versions are compared within
  int64_t securityEpoch = 0;    // raised to invalidate every earlier version of the line
  int64_t catalogSequence = 0;  // raised with every publication within an epoch

  // Versions of different lines are not ordered (false); a higher epoch wins whatever the
  // sequence; an equal version is not older.
  [[nodiscard]] bool isOlderThan(const CatalogVersion& other) const;

  bool operator==(const CatalogVersion&) const = default;
};

struct CatalogClaims {
  std::string issuer;
  std::string trustDomain;
  CatalogVersion version;
  CatalogTime issuedAt;
  std::optional<CatalogTime> expiresAt;  // none: the catalog does not expire
  // The catalog document, shared read-only between copies of the claims.
  std::shared_ptr<const nlohmann::ordered_json> catalog;

  // Reads the claims of a verified payload; throws CatalogRefused (kind payloadJson) at the first
  // missing or malformed member. The rvalue form moves the catalog out instead of copying it.
  [[nodiscard]] static CatalogClaims fromPayload(const nlohmann::ordered_json& payload);
  [[nodiscard]] static CatalogClaims fromPayload(nlohmann::ordered_json&& payload);
};

}  // namespace karvo
