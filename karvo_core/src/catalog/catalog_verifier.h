// Verification of a catalog envelope: the signed statement, its claims, and the binding of the
// claimed issuer and trust domain to the key that signed.
#pragma once

#include <string_view>

#include "catalog/catalog_envelope.h"
#include "catalog/trust_store.h"

namespace karvo {

struct VerifiedCatalog {
  CatalogClaims claims;
};

// Throws CatalogRefused: the refusals of verifySignedStatement and CatalogClaims::fromPayload
// pass through; claims naming another issuer or trust domain than the signing key's are refused
// with kind identity. Synchronous and stateless.
[[nodiscard]] VerifiedCatalog verifyCatalogEnvelope(std::string_view envelope,
                                                    const CatalogTrustStore& store);

}  // namespace karvo
