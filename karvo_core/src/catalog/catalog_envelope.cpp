// Reading the claims of a catalog payload, in a fixed order so that the first defect decides the
// refusal; and the ordering of catalog versions.
#include "catalog/catalog_envelope.h"

#include <limits>
#include <utility>

#include "catalog/catalog_refused.h"

namespace karvo {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse(std::string message) {
  throw CatalogRefused(CatalogRefusal::payloadJson, std::move(message));
}

std::string nonEmptyText(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    refuse(std::string("the payload field ") + name + " is missing or empty");
  }
  return it->get<std::string>();
}

// An integer >= 0. The strict decoder has already bounded integers to the safe range; a value
// beyond the signed 64-bit range can only come from elsewhere and is no counter either.
int64_t readCounter(const Json& value, const char* name) {
  const bool isCounter =
      value.is_number_unsigned()
          ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
          : value.is_number_integer() && value.get<int64_t>() >= 0;
  if (!isCounter) refuse(std::string("the payload field ") + name + " is missing or not a counter");
  return value.get<int64_t>();
}

int64_t counter(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end())
    refuse(std::string("the payload field ") + name + " is missing or not a counter");
  return readCounter(*it, name);
}

CatalogTime timeOf(int64_t millis, const char* name) {
  if (millis > kMaxCatalogTimeMillis) {
    refuse(std::string("the payload field ") + name + " is not a time this client can represent");
  }
  return CatalogTime(std::chrono::milliseconds(millis));
}

// Everything but the catalog itself, which the caller copies or moves in.
CatalogClaims readClaims(const Json& payload) {
  const auto catalog = payload.find("catalog");
  if (catalog == payload.end() || !catalog->is_object()) {
    refuse("the payload carries no catalog document");
  }
  CatalogClaims claims;
  claims.issuer = nonEmptyText(payload, "issuer");
  claims.trustDomain = nonEmptyText(payload, "trustDomain");
  claims.version.catalogId = nonEmptyText(payload, "catalogId");
  claims.version.securityEpoch = counter(payload, "securityEpoch");
  claims.version.catalogSequence = counter(payload, "catalogSequence");
  claims.issuedAt = timeOf(counter(payload, "issuedAt"), "issuedAt");

  const auto expires = payload.find("expiresAt");
  if (expires != payload.end() && !expires->is_null()) {
    const int64_t millis = readCounter(*expires, "expiresAt");
    if (millis != 0) claims.expiresAt = timeOf(millis, "expiresAt");
  }
  return claims;
}

}  // namespace

bool CatalogVersion::isOlderThan(const CatalogVersion& other) const {
  if (catalogId != other.catalogId) return false;
  if (securityEpoch == other.securityEpoch) return catalogSequence < other.catalogSequence;
  return securityEpoch < other.securityEpoch;
}

CatalogClaims CatalogClaims::fromPayload(const Json& payload) {
  CatalogClaims claims = readClaims(payload);
  claims.catalog = std::make_shared<const Json>(payload.at("catalog"));
  return claims;
}

CatalogClaims CatalogClaims::fromPayload(Json&& payload) {
  CatalogClaims claims = readClaims(payload);
  claims.catalog = std::make_shared<const Json>(std::move(payload.at("catalog")));
  return claims;
}

}  // namespace karvo
