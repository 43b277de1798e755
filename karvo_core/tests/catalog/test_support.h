// Shared helpers of the catalog trust tests: refusal text capture, the development signing key and
// a store pinning it, and envelopes in the catalog profile.
#pragma once

#include <functional>
#include <string>

#include "catalog_sign.h"
#include "catalog/catalog_refused.h"
#include "catalog/trust_store.h"

namespace karvo::test {

inline constexpr const char* kKid = "karvo-catalog-2026-09";
inline constexpr const char* kType = "karvo-catalog+jws";
inline constexpr const char* kTrustDomain = "karvo.test";

// "kind: message" of the CatalogRefused that `f` throws, or "accepted".
inline std::string refusalOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CatalogRefused& refused) {
    return refused.toString();
  }
  return "accepted";
}

inline std::string sourcePath(const std::string& relative) {
  return std::string(KARVO_SOURCE_DIR) + "/" + relative;
}

inline std::string binaryPath(const std::string& relative) {
  return std::string(KARVO_BINARY_DIR) + "/" + relative;
}

// testing/keys/catalog-signing.pem, the key the development build pins.
inline const catalogsign::SigningKey& devKey() {
  static const auto key =
      catalogsign::SigningKey::fromPemFile(sourcePath("testing/keys/catalog-signing.pem"));
  return key;
}

inline TrustedCatalogKey trustedKeyOf(const catalogsign::SigningKey& key,
                                      const std::string& kid = kKid,
                                      const std::string& issuer = "karvo",
                                      const std::string& trustDomain = kTrustDomain) {
  return TrustedCatalogKey{
      kid,
      issuer,
      trustDomain,
      {{"kty", "EC"}, {"crv", "P-256"}, {"kid", kid}, {"x", key.x()}, {"y", key.y()}}};
}

inline const CatalogTrustStore& devStore() {
  static const CatalogTrustStore store({trustedKeyOf(devKey())});
  return store;
}

inline std::string profileHeader() {
  return catalogsign::headerJson("ES256", kType, kKid);
}

inline std::string envelopeOf(const std::string& payload,
                              const std::string& header = profileHeader(),
                              const catalogsign::SigningKey& key = devKey()) {
  catalogsign::EnvelopeRecipe recipe;
  recipe.header = header;
  recipe.payload = payload;
  return catalogsign::makeEnvelope(key, recipe);
}

}  // namespace karvo::test
