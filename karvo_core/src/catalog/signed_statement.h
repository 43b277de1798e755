// Verification of a signed statement: a compact JWS (RFC 7515) signed with ES256 under a key
// pinned in the build, in the one profile catalogs use. Yields the verified payload object and the
// key that signed it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "catalog/catalog_refused.h"
#include "catalog/trust_store.h"

namespace karvo {

inline constexpr size_t kMaxEnvelopeChars = 0x30000;  // 196,608
inline constexpr size_t kMaxHeaderBytes = 256;
inline constexpr size_t kMaxPayloadBytes = 0x20000;  // 131,072
inline constexpr size_t kSignatureBytes = 64;
inline constexpr std::string_view kPinnedAlgorithm = "ES256";
inline constexpr std::string_view kPinnedType = "karvo-catalog+jws";

struct SignedStatement {
  nlohmann::ordered_json payload;  // the payload object, members in document order
  TrustedCatalogKey key;           // the key whose signature verified
};

// Checks the envelope text in a fixed order (sizes, segments, header profile, pinned key,
// signature, then the payload) and throws CatalogRefused at the first failure. Synchronous and
// stateless; safe to call from any thread.
[[nodiscard]] SignedStatement verifySignedStatement(std::string_view envelope,
                                                    const CatalogTrustStore& store);

}  // namespace karvo
