// The index of pinned catalog keys.
#include "catalog/trust_store.h"

namespace karvo {

CatalogTrustStore::CatalogTrustStore(std::vector<TrustedCatalogKey> keys) {
  for (TrustedCatalogKey& key : keys) {
    // Copied rather than moved out, so that the map key and the stored record both hold the kid.
    std::string kid = key.kid;
    if (!_byKid.emplace(std::move(kid), std::move(key)).second) {
      throw TrustedKeyFormatError("trusted key: duplicate kid");
    }
  }
}

const TrustedCatalogKey* CatalogTrustStore::find(std::string_view kid) const {
  // std::less<> compares the view directly, without building a std::string.
  const auto it = _byKid.find(kid);
  return it == _byKid.end() ? nullptr : &it->second;
}

}  // namespace karvo
