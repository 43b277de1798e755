// P-256 point check with BIGNUM arithmetic and ES256 verification through OpenSSL's EVP layer.
#include "catalog/es256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <new>

#include "catalog/base64url.h"
#include "catalog/catalog_refused.h"

namespace karvo::detail {
namespace {

// Field prime and curve coefficient b of P-256 (FIPS 186-4 D.1.2.3, secp256r1 of SEC 2).
constexpr const char* kP256Prime =
    "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
constexpr const char* kP256B = "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B";
constexpr size_t kCoordinateBytes = 32;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Takes ownership of a fresh BIGNUM; null from the allocating calls wrapped here is reported as
// lack of memory.
Bn checked(BIGNUM* bn) {
  if (!bn) throw std::bad_alloc();
  return Bn(bn);
}

Bn fromHex(const char* hex) {
  // Must start as null: BN_hex2bn then allocates the number itself, and otherwise would write into
  // the one it is given.
  BIGNUM* bn = nullptr;
  if (!BN_hex2bn(&bn, hex)) throw std::bad_alloc();
  return Bn(bn);
}

void ok(int rc) {
  if (rc != 1) throw std::bad_alloc();  // BIGNUM arithmetic fails only when it cannot allocate
}

[[noreturn]] void refuseCurve(std::string message) {
  throw CatalogRefused(CatalogRefusal::curve, std::move(message));
}

// Returns the decoded bytes rather than the number, because makeVerificationKey needs the
// fixed-width form. The number serves only for the range check.
std::string readCoordinate(const std::map<std::string, std::string>& jwk, const std::string& name,
                           const BIGNUM* prime) {
  const auto it = jwk.find(name);
  if (it == jwk.end()) refuseCurve("the trusted key has no " + name);
  std::string bytes = decodeSegment(it->second);
  // The width is exact, so leading zero bytes must be present: 32 bytes are 43 base64url
  // characters, and a coordinate shortened to 31 bytes is refused even if its value is the same.
  if (bytes.size() != kCoordinateBytes)
    refuseCurve("a key coordinate is not the width of the curve");
  Bn value = checked(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), nullptr));
  // Without this the modular arithmetic in checkPinnedPoint would accept a second spelling of a
  // coordinate: the prime itself would count as 0.
  if (BN_cmp(value.get(), prime) >= 0)
    refuseCurve("a key coordinate is not an element of the field");
  return bytes;
}

// The free function is a template argument, so no function pointer has to be stored or passed when
// a smart pointer is made.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Expects coordinates that checkPinnedPoint returned: x and y are joined without length fields, so
// each must be exactly 32 bytes for the 65-byte encoding to be read correctly.
PkeyPtr makeVerificationKey(const P256Point& point) {
  std::string encoded;
  encoded.reserve(1 + 2 * kCoordinateBytes);
  encoded.push_back('\x04');  // uncompressed point (SEC 1 §2.3.3)
  encoded += point.x;
  encoded += point.y;

  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!builder || !ctx) throw std::bad_alloc();
  // The builder keeps pointers to the pushed data instead of copying it, so `encoded` must stay
  // alive and unchanged until OSSL_PARAM_BLD_to_param below.
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                       encoded.size()) != 1) {
    throw std::bad_alloc();
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) throw std::bad_alloc();
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !raw) {
    // Empties this thread's OpenSSL error queue, so that a later call does not find errors from
    // this key.
    ERR_clear_error();
    refuseCurve("a trusted key in this build cannot be read");
  }
  return PkeyPtr(raw);
}

// R || S (32 bytes each) as the DER ECDSA-Sig-Value that OpenSSL verifies.
std::string derSignature(std::string_view signature) {
  // Reads 64 bytes without looking at the size; verifyEs256 checks the length before calling.
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, kCoordinateBytes, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kCoordinateBytes, kCoordinateBytes, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On any failure here they still belong
  // to this function and are freed by hand; BN_free ignores null. After success sig frees them.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw std::bad_alloc();
  }
  // The first call only measures. The length varies with the values, as DER drops leading zero
  // bytes and adds one when the top bit is set: at most 72 bytes here.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) throw std::bad_alloc();
  std::string der(static_cast<size_t>(length), '\0');
  // A separate pointer, because i2d_ECDSA_SIG moves it past the bytes it writes.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) throw std::bad_alloc();
  return der;
}

}  // namespace

P256Point checkPinnedPoint(const std::map<std::string, std::string>& jwk) {
  const Bn prime = fromHex(kP256Prime);
  P256Point point;
  point.x = readCoordinate(jwk, "x", prime.get());
  point.y = readCoordinate(jwk, "y", prime.get());

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  const Bn b = fromHex(kP256B);
  const Bn x = checked(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(point.x.data()), kCoordinateBytes, nullptr));
  const Bn y = checked(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(point.y.data()), kCoordinateBytes, nullptr));
  // y^2 = x^3 - 3x + b (mod p), every intermediate reduced into 0 .. p - 1.
  Bn left = checked(BN_new());
  Bn right = checked(BN_new());
  Bn threeX = checked(BN_new());
  // left becomes y^2, while right is built up in place: x^2, x^3, x^3 - 3x, then plus b. Each step
  // needs the result of the one before.
  ok(BN_mod_sqr(left.get(), y.get(), prime.get(), ctx.get()));
  ok(BN_mod_sqr(right.get(), x.get(), prime.get(), ctx.get()));
  ok(BN_mod_mul(right.get(), right.get(), x.get(), prime.get(), ctx.get()));
  ok(BN_mod_add(threeX.get(), x.get(), x.get(), prime.get(), ctx.get()));
  ok(BN_mod_add(threeX.get(), threeX.get(), x.get(), prime.get(), ctx.get()));
  ok(BN_mod_sub(right.get(), right.get(), threeX.get(), prime.get(), ctx.get()));
  ok(BN_mod_add(right.get(), right.get(), b.get(), prime.get(), ctx.get()));
  // Comparing the numbers is enough because both sides are fully reduced; unreduced, equal
  // residues could differ by a multiple of the prime.
  if (BN_cmp(left.get(), right.get()) != 0)
    refuseCurve("the trusted key is not a point of the curve");
  return point;
}

bool verifyEs256(std::string_view signingInput, std::string_view signature,
                 const P256Point& point) {
  // Made before the length test, so a point OpenSSL cannot read throws even when the signature has
  // the wrong length.
  const PkeyPtr key = makeVerificationKey(point);
  if (signature.size() != 2 * kCoordinateBytes) return false;
  const std::string der = derSignature(signature);
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) throw std::bad_alloc();
  // Compared with 1 because OpenSSL can also return negative values for errors, which would count
  // as true in a plain test. A mismatch and an error both end as false.
  const bool verified =
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(signingInput.data()),
                       signingInput.size()) == 1;
  // A failed verification leaves entries on this thread's error queue; they say nothing more.
  if (!verified) ERR_clear_error();
  return verified;
}

}  // namespace karvo::detail
