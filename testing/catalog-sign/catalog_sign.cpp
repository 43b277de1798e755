// Test signer for catalog envelopes (see catalog_sign.h).
#include "catalog_sign.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace catalogsign {
namespace {

// Makes compact ES256 envelopes from a header and a payload, with defects added on request, and
// loads, derives or generates the P-256 keys that sign them. makeEnvelope encodes both inputs, has
// the SigningKey sign the joined text, and then applies the defects step by step to the signature
// and the segments. OpenSSL objects sit in unique_ptr wrappers, so the exceptions thrown by fail
// release them on the way out. The alphabet serves both base64Url and the search for a character's
// index in makeEnvelope.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Empties OpenSSL's per-thread error queue before throwing, so that stale entries are not mistaken
// for the cause of a later failure.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("catalog-sign: " + what);
}

// Turns a C release function into a stateless deleter type, so the unique_ptr aliases below store
// no function pointer.
template <typename T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Del<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Del<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Del<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Del<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Del<ECDSA_SIG, ECDSA_SIG_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Del<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Del<EC_POINT, EC_POINT_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Del<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Del<OSSL_PARAM, OSSL_PARAM_free>>;

// Takes over the key on failure only: it frees it before throwing, because fromPem still holds a
// raw pointer at that point. On success the caller keeps ownership. The type is tested first, so
// the group name is read only from an EC key.
void requireP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::string(group) != "prime256v1") {
    EVP_PKEY_free(key);
    fail("the key is not a P-256 key");
  }
}

std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) fail("cannot read the public key");
  BnPtr value(raw);
  std::string bytes(32, '\0');
  // Pads on the left with zeros. A coordinate whose top byte is zero would otherwise shrink to 31
  // bytes; at a fixed 32 bytes the base64url text is always 43 characters.
  if (BN_bn2binpad(value.get(), reinterpret_cast<unsigned char*>(bytes.data()), 32) != 32) {
    fail("a coordinate is wider than 32 bytes");
  }
  return base64Url(bytes);
}

}  // namespace

std::string base64Url(std::string_view bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and two give three, without padding. The byte 0x66
  // becomes v = 0x660000, whose top two groups are 25 and 32, so "Zg".
  if (bytes.size() - i == 1) {
    const unsigned v = p[i] << 16;
    for (int shift : {18, 12}) out.push_back(kAlphabet[(v >> shift) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

void SigningKey::Free::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

SigningKey::SigningKey(EVP_PKEY* key) : _key(key, Free{}) {}

SigningKey SigningKey::fromPem(std::string_view pem) {
  // The BIO reads the caller's buffer in place, so pem has to stay alive until the key has been
  // parsed.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) fail("no private key in the PEM text");
  requireP256(key);
  return SigningKey(key);
}

SigningKey SigningKey::fromPemFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return fromPem(text.str());
}

// Rebuilds a full key pair from the scalar alone: the public point is computed as d times the
// curve's generator, then both halves are handed to OpenSSL as parameters.
SigningKey SigningKey::fromScalar(std::string_view d) {
  if (d.size() != 32) fail("a P-256 private scalar has 32 bytes");
  BnPtr scalar(BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), 32, nullptr));
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!scalar || !group) fail("out of memory");
  PointPtr point(EC_POINT_new(group.get()));
  if (!point ||
      EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1) {
    fail("cannot derive the public point");
  }
  unsigned char pub[65];
  // The uncompressed form is one tag byte plus two 32-byte coordinates, 65 in all. A zero scalar
  // yields the point at infinity, which encodes to a single byte and so fails here.
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                         nullptr) != sizeof pub) {
    fail("cannot encode the public point");
  }
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
    fail("out of memory");
  }
  // The builder refers to the pushed scalar until this call, so scalar must not be released
  // earlier.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    fail("cannot build the key");
  }
  return SigningKey(key);
}

SigningKey SigningKey::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("cannot generate a P-256 key");
  return SigningKey(key);
}

std::string SigningKey::signEs256(std::string_view input) const {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest DER size; the
  // second one signs and sets length to the size really used.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, _key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    fail("cannot sign");
  }
  std::string der(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    fail("cannot sign");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // DER integers vary in length, while ES256 needs R and S at fixed width, so the signature is
  // parsed and written out again. d2i advances the pointer it is given, hence the separate p.
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
  if (!sig) fail("cannot read the signature");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Both numbers still belong to sig and are not freed here. An R of 31 significant bytes gets one
  // leading zero byte.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    fail("signature values wider than 32 bytes");
  }
  return raw;
}

std::string SigningKey::x() const {
  return coordinate(_key.get(), OSSL_PKEY_PARAM_EC_PUB_X);
}
std::string SigningKey::y() const {
  return coordinate(_key.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
}

// The extra values are inserted as given, without a JSON check; only the names are quoted and
// escaped. Since alg, typ and kid are always present, a comma is right before each extra:
// {"alg":…,"kid":"k"} with kid and 1 ends in "kid":"k","kid":1}.
std::string headerJson(std::string_view alg, std::string_view typ, std::string_view kid,
                       const std::vector<std::pair<std::string, std::string>>& extraMembers) {
  nlohmann::ordered_json header;
  header["alg"] = alg;
  header["typ"] = typ;
  header["kid"] = kid;
  std::string text = header.dump();
  for (const auto& [name, value] : extraMembers) {
    // Appended as text so that a test can also repeat a member name.
    text.pop_back();
    text += "," + nlohmann::json(name).dump() + ":" + value + "}";
  }
  return text;
}

std::string makeEnvelope(const SigningKey& key, const EnvelopeRecipe& recipe) {
  std::string headerSegment = base64Url(recipe.header);
  std::string payloadSegment = base64Url(recipe.payload);
  // Fixed before padding is added, so the signature covers the unpadded segments even when
  // padSegments is set.
  const std::string signingInput = headerSegment + "." + payloadSegment;
  std::string signature = key.signEs256(signingInput);
  // Done while the signature still has its full 64 bytes, so index 10 exists; the resize below may
  // cut it shorter.
  if (recipe.corruptSignature) signature[10] = static_cast<char>(signature[10] ^ 0x01);
  if (recipe.signatureBytes) signature.resize(*recipe.signatureBytes, '\0');
  std::string signatureSegment = base64Url(signature);
  if (recipe.noncanonicalSignature && !signatureSegment.empty()) {
    // The last character of a segment whose length leaves a remainder carries unused low bits;
    // the next alphabet letter sets the lowest of them.
    char& last = signatureSegment.back();
    const char* at = std::char_traits<char>::find(kAlphabet, 64, last);
    // A 64-byte signature encodes to 86 characters, and the last holds 2 data bits and 4 zero
    // bits. Its index is thus a multiple of 16, and flipping the lowest bit turns 'Q' (16) into
    // 'R' (17), which a lenient decoder reads as the same bytes.
    last = kAlphabet[(at - kAlphabet) ^ 1];
  }
  if (recipe.padSegments) {
    for (std::string* segment : {&headerSegment, &payloadSegment, &signatureSegment}) {
      while (segment->size() % 4 != 0) segment->push_back('=');
    }
  }
  const size_t segments = recipe.segments.value_or(3);
  if (segments <= 1) return headerSegment;
  std::string envelope = headerSegment + "." + payloadSegment;
  if (segments >= 3) envelope += "." + signatureSegment;
  // Each further segment is empty and adds just a dot, so a count of 5 ends the envelope in "..".
  for (size_t i = 3; i < segments; ++i) envelope += ".";
  return envelope;
}

}  // namespace catalogsign
