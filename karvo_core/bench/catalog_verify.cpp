// Cost of verifying the largest admissible catalog envelope end to end (segment decoding, header
// profile, pinned key check, ES256 signature, strict parse of a 131,072-byte payload), beside the
// bare OpenSSL ES256 verification of the same signing input, and the cost of refusing oversized
// envelopes. Run: karvo_core_bench_catalog_verify [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <stdexcept>
#include <string>

// The test signer of testing/catalog-sign, compiled in (benchmarks link only the core library).
#include "catalog_sign.h"
#include "catalog/base64url.h"
#include "catalog/catalog_verifier.h"
#include "catalog/signed_statement.h"

namespace {

using namespace karvo;

// A catalog-shaped payload of exactly `bytes` bytes: claims and a list of locations with their
// servers, then a padding string that fills up to the size.
std::string catalogPayload(size_t bytes) {
  std::string locations;
  for (int i = 0; locations.size() < bytes - 2048; ++i) {
    if (!locations.empty()) locations += ",";
    const std::string n = std::to_string(i);
    locations +=
        R"({"name":"Location )" + n + R"(","country":"NL","outboundTags":["loc-)" + n +
        R"(-a","loc-)" + n + R"(-b"],"servers":[{"host":"s)" + n +
        R"(.example.net","port":443,"protocol":"vless","weight":10},{"host":"t)" + n +
        R"(.example.net","port":8443,"protocol":"hysteria2","weight":5}],"premium":false})";
  }
  std::string payload = R"({"catalog":{"version":3,"locations":[)" + locations +
                        R"(]},"issuer":"karvo","trustDomain":"karvo.test","catalogId":"main",)"
                        R"("securityEpoch":3,"catalogSequence":118,"issuedAt":1765765714123,)"
                        R"("expiresAt":1797301714123,"note":")";
  if (payload.size() + 2 > bytes) throw std::logic_error("payload overshoots");
  payload += std::string(bytes - payload.size() - 2, 'x') + "\"}";
  return payload;
}

struct Fixture {
  catalogsign::SigningKey key = catalogsign::SigningKey::generate();
  CatalogTrustStore store{{TrustedCatalogKey{"karvo-catalog-2026-09",
                                             "karvo",
                                             "karvo.test",
                                             {{"kty", "EC"},
                                              {"crv", "P-256"},
                                              {"kid", "karvo-catalog-2026-09"},
                                              {"x", key.x()},
                                              {"y", key.y()}}}}};
  std::string envelope;

  Fixture() {
    catalogsign::EnvelopeRecipe recipe;
    recipe.header = catalogsign::headerJson("ES256", "karvo-catalog+jws", "karvo-catalog-2026-09");
    recipe.header.insert(recipe.header.size() - 1, kMaxHeaderBytes - recipe.header.size(), ' ');
    recipe.payload = catalogPayload(kMaxPayloadBytes);
    envelope = catalogsign::makeEnvelope(key, recipe);
    (void)verifyCatalogEnvelope(envelope, store);  // must verify, or the figures mean nothing
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifySignedStatement(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(verifySignedStatement(f.envelope, f.store));
  state.counters["envelope_chars"] = static_cast<double>(f.envelope.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.envelope.size()));
}
BENCHMARK(BM_VerifySignedStatement)->Unit(benchmark::kMicrosecond);

void BM_VerifyCatalogEnvelope(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(verifyCatalogEnvelope(f.envelope, f.store));
}
BENCHMARK(BM_VerifyCatalogEnvelope)->Unit(benchmark::kMicrosecond);

EVP_PKEY* publicKeyOf(const std::string& x, const std::string& y) {
  const std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    throw std::runtime_error("cannot build the public key");
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// OpenSSL alone: a ready verification key and DER signature, SHA-256 and ECDSA over the same
// signing input; no decoding, no key check, no JSON.
void BM_BareOpenSslEs256(benchmark::State& state) {
  const Fixture& f = fixture();
  const size_t dot = f.envelope.rfind('.');
  const std::string input = f.envelope.substr(0, dot);
  const std::string raw = detail::decodeSegment(f.envelope.substr(dot + 1));
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* key = publicKeyOf(detail::decodeSegment(f.key.x()), detail::decodeSegment(f.key.y()));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  for (auto _ : state) {
    const int ok =
        EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, der, static_cast<size_t>(derLength),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    if (!ok) state.SkipWithError("the signature does not verify");
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
}
BENCHMARK(BM_BareOpenSslEs256)->Unit(benchmark::kMicrosecond);

// An envelope of exactly the character limit: with admissible header and signature its payload
// segment decodes to more than the payload limit, which is the refusal it gets.
void BM_RefuseEnvelopeAtCharacterLimit(benchmark::State& state) {
  const Fixture& f = fixture();
  const size_t first = f.envelope.find('.');
  const size_t last = f.envelope.rfind('.');
  const std::string signature = f.envelope.substr(last + 1);
  const size_t payloadChars = kMaxEnvelopeChars - first - signature.size() - 2;
  const std::string atLimit =
      f.envelope.substr(0, first + 1) + std::string(payloadChars, 'A') + "." + signature;
  if (atLimit.size() != kMaxEnvelopeChars) throw std::logic_error("not at the limit");
  for (auto _ : state) {
    try {
      (void)verifySignedStatement(atLimit, f.store);
    } catch (const CatalogRefused& refused) {
      benchmark::DoNotOptimize(refused.kind());
    }
  }
}
BENCHMARK(BM_RefuseEnvelopeAtCharacterLimit)->Unit(benchmark::kMicrosecond);

void BM_RefuseOversizedEnvelope(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string oversized(kMaxEnvelopeChars + 1, 'A');
  for (auto _ : state) {
    try {
      (void)verifySignedStatement(oversized, f.store);
    } catch (const CatalogRefused& refused) {
      benchmark::DoNotOptimize(refused.kind());
    }
  }
}
BENCHMARK(BM_RefuseOversizedEnvelope)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
