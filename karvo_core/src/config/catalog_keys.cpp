// The build's pinned catalog signing key: kid, issuer, trust domain and P-256 coordinates are
// build settings (cmake/settings), never fetched.
#include "config/catalog_keys.h"

#include <karvo_build_settings.h>

#include <string>

namespace karvo {

const CatalogTrustStore& catalogKeys() {
  static const CatalogTrustStore store([] {
    const std::string kid(settings::catalogKeyKid);
    TrustedCatalogKey key;
    key.kid = kid;
    key.issuer = std::string(settings::catalogKeyIssuer);
    key.trustDomain = std::string(settings::catalogTrustDomain);
    key.jwk = {{"kty", "EC"},
               {"crv", "P-256"},
               {"kid", kid},
               {"x", std::string(settings::catalogKeyX)},
               {"y", std::string(settings::catalogKeyY)}};
    return std::vector<TrustedCatalogKey>{std::move(key)};
  }());
  return store;
}

}  // namespace karvo
