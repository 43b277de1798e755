// libFuzzer target: verifySignedStatement on arbitrary envelopes, against the build's pinned key
// and against a store whose key fails the coordinate checks. Any outcome but a verified statement
// or a CatalogRefused is a fault; without the private key, nothing may verify.
#include "catalog/signed_statement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/catalog_keys.h"

namespace {

const karvo::CatalogTrustStore& offCurveStore() {
  static const karvo::CatalogTrustStore store(
      {karvo::TrustedCatalogKey{"karvo-catalog-2026-09",
                                "karvo",
                                "karvo.test",
                                {{"kty", "EC"},
                                 {"crv", "P-256"},
                                 {"kid", "karvo-catalog-2026-09"},
                                 {"x", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                                 {"y", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE"}}}});
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view envelope(reinterpret_cast<const char*>(data), size);
  for (const karvo::CatalogTrustStore* store : {&karvo::catalogKeys(), &offCurveStore()}) {
    try {
      (void)karvo::verifySignedStatement(envelope, *store);
      std::abort();  // a forged envelope verified
    } catch (const karvo::CatalogRefused&) {
    }
  }
  return 0;
}
