// Pinned catalog signing keys: the keys a build trusts to sign catalogs, indexed by kid.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// One pinned signing key, built into the program. `jwk` is the public key as a JSON Web Key with
// the members kty, crv, kid, x and y (unpadded base64url coordinates, 43 characters each).
struct TrustedCatalogKey {
  std::string kid;
  std::string issuer;       // the issuer this key may sign for
  std::string trustDomain;  // the trust domain this key may sign for
  std::map<std::string, std::string> jwk;
};

// A store that cannot be built from the keys given: a fault of the build, not of a document.
class TrustedKeyFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Read-only after construction; safe to share between threads.
class CatalogTrustStore {
 public:
  // Throws TrustedKeyFormatError "trusted key: duplicate kid" when two keys share a kid.
  explicit CatalogTrustStore(std::vector<TrustedCatalogKey> keys);

  // The key answering to `kid`, or nullptr. The pointer lives as long as the store.
  [[nodiscard]] const TrustedCatalogKey* find(std::string_view kid) const;
  [[nodiscard]] bool isEmpty() const noexcept { return _byKid.empty(); }

 private:
  std::map<std::string, TrustedCatalogKey, std::less<>> _byKid;
};

}  // namespace karvo
