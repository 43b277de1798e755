// ES256 (ECDSA over P-256 with SHA-256, RFC 7518 §3.4) for pinned catalog keys: the check that a
// pinned JWK names a point of the curve, and the signature verification itself.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace karvo::detail {

// The affine coordinates of a P-256 point, 32 bytes big-endian each.
struct P256Point {
  std::string x;
  std::string y;
};

// Reads x then y from the JWK and checks that they name a point of P-256. Throws CatalogRefused:
// kind curve ("the trusted key has no x", "... width of the curve", "... element of the field",
// "the trusted key is not a point of the curve") or kind encoding for a coordinate that is not
// canonical base64url. Runs on every verification; nothing is cached.
[[nodiscard]] P256Point checkPinnedPoint(const std::map<std::string, std::string>& jwk);

// Verifies `signature` (64 bytes: R then S, each 32 bytes big-endian) over SHA-256 of
// `signingInput`. Returns false when the signature does not verify for any reason. Throws
// CatalogRefused (curve, "a trusted key in this build cannot be read") when OpenSSL cannot make a
// verification key of the point.
[[nodiscard]] bool verifyEs256(std::string_view signingInput, std::string_view signature,
                               const P256Point& point);

}  // namespace karvo::detail
