// Catalog envelope verification: signature first, then claims, then the key's authority.
#include "catalog/catalog_verifier.h"

#include "catalog/catalog_refused.h"
#include "catalog/signed_statement.h"

namespace karvo {

VerifiedCatalog verifyCatalogEnvelope(std::string_view envelope, const CatalogTrustStore& store) {
  SignedStatement statement = verifySignedStatement(envelope, store);
  // The move selects the rvalue overload, which takes the catalog document without copying it;
  // statement.key is untouched and still usable below.
  CatalogClaims claims = CatalogClaims::fromPayload(std::move(statement.payload));
  // Both must match: a valid signature alone does not let a key speak for another domain.
  if (claims.issuer != statement.key.issuer || claims.trustDomain != statement.key.trustDomain) {
    throw CatalogRefused(CatalogRefusal::identity,
                         "the signing key may not speak for that issuer or trust domain");
  }
  return VerifiedCatalog{std::move(claims)};
}

}  // namespace karvo
