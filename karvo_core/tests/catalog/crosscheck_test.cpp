// Interoperability: envelopes signed by an independent JOSE implementation (the jose package, see
// testing/crosscheck/) and the published ES256 example of RFC 7515 Appendix A.3, verified here.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "catalog/base64url.h"
#include "catalog/catalog_verifier.h"
#include "catalog/es256.h"
#include "catalog/signed_statement.h"
#include "catalog/strict_json.h"
#include "test_support.h"

namespace karvo {
namespace {

using test::refusalOf;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CrossCheck, EnvelopesSignedByJoseVerify) {
  const std::string dir = test::sourcePath("testing/crosscheck/fixtures/");
  const auto index = nlohmann::json::parse(readFile(dir + "index.json"));
  ASSERT_GE(index.size(), 6u);
  int accepted = 0;
  for (const auto& entry : index) {
    const std::string file = entry.at("file");
    const std::string envelope = readFile(dir + file);
    ASSERT_FALSE(envelope.empty()) << file;
    const std::string expected = entry.at("expected");
    EXPECT_EQ(refusalOf([&] { (void)verifySignedStatement(envelope, test::devStore()); }), expected)
        << file;
    if (expected != "accepted") continue;
    ++accepted;
    // The payload comes back as signed, members in document order.
    const auto payload = verifySignedStatement(envelope, test::devStore()).payload;
    const auto signedPayload = decodeStrictObject(entry.at("payload").get<std::string>(),
                                                  kMaxSafeInteger, CatalogRefusal::payloadJson);
    EXPECT_EQ(payload.dump(), signedPayload.dump()) << file;
    EXPECT_EQ(refusalOf([&] { (void)verifyCatalogEnvelope(envelope, test::devStore()); }),
              "accepted")
        << file;
  }
  EXPECT_EQ(accepted, 3);

  const auto verified = verifyCatalogEnvelope(readFile(dir + "jose-catalog.jws"), test::devStore());
  EXPECT_EQ(verified.claims.version, (CatalogVersion{"main", 3, 118}));
  EXPECT_EQ(verified.claims.catalog->at("locations").at(1).at("name"),
            "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0");
}

// RFC 7515 Appendix A.3: the ES256 example JWS and its key (RFC 7518 §3.4 signature layout).
constexpr const char* kRfcX = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr const char* kRfcY = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr const char* kRfcD = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";
constexpr const char* kRfcHeader = "eyJhbGciOiJFUzI1NiJ9";
constexpr const char* kRfcPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q";
constexpr const char* kRfcSignature =
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";

const std::map<std::string, std::string> kRfcJwk = {
    {"kty", "EC"}, {"crv", "P-256"}, {"kid", "rfc7515-a3"}, {"x", kRfcX}, {"y", kRfcY}};

CatalogTrustStore rfcStore() {
  return CatalogTrustStore({TrustedCatalogKey{"rfc7515-a3", "joe", "example.com", kRfcJwk}});
}

TEST(Rfc7515, AppendixA3SignatureVerifies) {
  const std::string signingInput = std::string(kRfcHeader) + "." + kRfcPayload;
  const auto point = detail::checkPinnedPoint(kRfcJwk);
  const std::string signature = detail::decodeSegment(kRfcSignature);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(detail::verifyEs256(signingInput, signature, point));
  EXPECT_FALSE(detail::verifyEs256(signingInput + "x", signature, point));
  // R and S are two 32-byte big-endian halves; swapping them is another (invalid) signature.
  EXPECT_FALSE(
      detail::verifyEs256(signingInput, signature.substr(32) + signature.substr(0, 32), point));
}

TEST(Rfc7515, AppendixA3IsOutsideTheCatalogProfile) {
  // The example header is {"alg":"ES256"}: the profile refuses it before any signature work.
  const std::string jws = std::string(kRfcHeader) + "." + kRfcPayload + "." + kRfcSignature;
  EXPECT_EQ(refusalOf([&] { (void)verifySignedStatement(jws, rfcStore()); }),
            "header: typ is not the pinned type");
}

TEST(Rfc7515, AppendixA3KeySignsInTheProfile) {
  const auto key = catalogsign::SigningKey::fromScalar(detail::decodeSegment(kRfcD));
  ASSERT_EQ(key.x(), kRfcX);
  ASSERT_EQ(key.y(), kRfcY);
  // The example's payload bytes (with their CR LF white space) under a profile header.
  const std::string payload = detail::decodeSegment(kRfcPayload);
  const std::string envelope =
      test::envelopeOf(payload, catalogsign::headerJson("ES256", test::kType, "rfc7515-a3"), key);
  const SignedStatement statement = verifySignedStatement(envelope, rfcStore());
  EXPECT_EQ(statement.payload.dump(),
            R"({"iss":"joe","exp":1300819380,"http://example.com/is_root":true})");
  EXPECT_EQ(statement.key.issuer, "joe");
  // The same envelope against the development key: the signature, not the kid, decides.
  TrustedCatalogKey impostor = test::trustedKeyOf(test::devKey(), "rfc7515-a3");
  EXPECT_EQ(
      refusalOf([&] { (void)verifySignedStatement(envelope, CatalogTrustStore({impostor})); }),
      "signature: signature does not verify");
}

TEST(Rfc7518, SignatureIsSixtyFourRawBytes) {
  const auto key = catalogsign::SigningKey::generate();
  const CatalogTrustStore store({test::trustedKeyOf(key)});
  const std::string envelope = test::envelopeOf(R"({"a":1})", test::profileHeader(), key);
  const size_t dot = envelope.rfind('.');
  const std::string raw = detail::decodeSegment(envelope.substr(dot + 1));
  auto withSignature = [&](const std::string& bytes) {
    return envelope.substr(0, dot + 1) + catalogsign::base64Url(bytes);
  };
  auto verify = [&](const std::string& e) {
    return refusalOf([&] { (void)verifySignedStatement(e, store); });
  };
  EXPECT_EQ(verify(withSignature(raw)), "accepted");

  // The DER form of the same signature, as some libraries emit it, is not the JWS form.
  std::string der = "\x30";
  auto derInteger = [](std::string v) {
    while (v.size() > 1 && v[0] == '\0' && !(static_cast<unsigned char>(v[1]) & 0x80))
      v.erase(0, 1);
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string("\x02") + static_cast<char>(v.size()) + v;
  };
  const std::string body = derInteger(raw.substr(0, 32)) + derInteger(raw.substr(32));
  der += static_cast<char>(body.size());
  der += body;
  EXPECT_EQ(verify(withSignature(der)), "encoding: signature is not 64 bytes");

  // Scalars outside 1 .. n-1 never verify: zero R, zero S, R = n.
  // The group order n of P-256 (FIPS 186-4 D.1.2.3).
  const char* orderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
  std::string n;
  for (size_t i = 0; i < 64; i += 2) {
    n.push_back(static_cast<char>(std::stoi(std::string(orderHex + i, 2), nullptr, 16)));
  }
  ASSERT_EQ(n.size(), 32u);
  EXPECT_EQ(verify(withSignature(std::string(32, '\0') + raw.substr(32))),
            "signature: signature does not verify");
  EXPECT_EQ(verify(withSignature(raw.substr(0, 32) + std::string(32, '\0'))),
            "signature: signature does not verify");
  EXPECT_EQ(verify(withSignature(n + raw.substr(32))), "signature: signature does not verify");
}

}  // namespace
}  // namespace karvo
