// Signed statement verification: the profile of the compact JWS, its size limits, the pinned key
// checks and the signature, each refusal with its kind and message, and which check wins when
// several defects meet.
#include "catalog/signed_statement.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/base64url.h"
#include "catalog/es256.h"
#include "test_support.h"

namespace karvo {
namespace {

using catalogsign::base64Url;
using catalogsign::EnvelopeRecipe;
using catalogsign::headerJson;
using test::devKey;
using test::devStore;
using test::envelopeOf;
using test::profileHeader;
using test::refusalOf;

// The default payload for cases whose defect lies elsewhere. The payloadSwapped case differs from
// it only in the value of n, so keep the two in step.
const std::string kPayload = R"({"catalog":{},"n":1})";

// Turns the result into one text, "accepted" or "kind: message", so that a case can state its
// whole expectation as a string.
std::string verifyWith(const std::string& envelope, const CatalogTrustStore& store = devStore()) {
  return refusalOf([&] { (void)verifySignedStatement(envelope, store); });
}

// Signs with the development key and fills empty fields with the sound defaults. An empty payload
// or header therefore cannot be asked for through a recipe; the payloadEmpty case calls
// envelopeOf("") instead.
std::string envelopeWith(EnvelopeRecipe recipe) {
  if (recipe.header.empty()) recipe.header = profileHeader();
  if (recipe.payload.empty()) recipe.payload = kPayload;
  return catalogsign::makeEnvelope(devKey(), recipe);
}

// Replaces segment `index` (0 header, 1 payload, 2 signature) of a well-formed envelope.
std::string withSegment(std::string envelope, int index, const std::string& segment) {
  // The envelope must hold at least two dots. In "aa.bb.cc" they are at 2 and 5, so index 1
  // replaces the range from 3 up to 5, the "bb", and both dots stay. Nothing is signed again:
  // after a change to the header or payload the old signature no longer fits, so such cases expect
  // a refusal.
  const size_t first = envelope.find('.');
  const size_t second = envelope.find('.', first + 1);
  const size_t begin = index == 0 ? 0 : index == 1 ? first + 1 : second + 1;
  const size_t end = index == 0 ? first : index == 1 ? second : envelope.size();
  return envelope.replace(begin, end - begin, segment);
}

// The arguments are raw JSON, quotes included, which lets a case pass null or 7 where a string
// belongs. `extra` has to bring its own leading comma, as in ,"jwk":{}, and may repeat a member to
// make a duplicate key.
std::string header(const std::string& alg, const std::string& typ, const std::string& kidJson,
                   const std::string& extra = "") {
  return R"({"alg":)" + alg + R"(,"typ":)" + typ + R"(,"kid":)" + kidJson + extra + "}";
}

// `name` becomes part of the GoogleTest name, so it must be unique within its suite and made of
// letters and digits. `expected` is compared in full, kind and message.
struct Case {
  const char* name;
  std::string envelope;
  std::string expected;
};

// Both lists of cases below, Profile and EarliestCheckWins, run through this one suite and its
// single test body.
class EnvelopeCases : public ::testing::TestWithParam<Case> {};

TEST_P(EnvelopeCases, DecidesAsExpected) {
  EXPECT_EQ(verifyWith(GetParam().envelope), GetParam().expected);
}

// Length is the one thing out of order here, which makes the envelope a base for cases that add a
// second defect to it.
std::string signatureOfLength(size_t bytes) {
  EnvelopeRecipe recipe;
  recipe.signatureBytes = bytes;
  return envelopeWith(recipe);
}

// JSON text with its quotes, ready for header(). The kid has to match the one in devStore(), or
// cases meant to reach the later checks would stop at unknownKey.
const std::string kKidJson = R"("karvo-catalog-2026-09")";
const std::string kTypJson = R"("karvo-catalog+jws")";

// Most cases change one thing in a sound envelope. A segment of five characters leaves one
// character over after a group of four, six bits that make no byte. "QR" decodes to the byte 0x41
// but has spare bits 0001 where the canonical "QQ" has 0000, so only encoding it again shows the
// difference. 9007199254740992 is 2^53, one more than the largest integer a double holds without
// ambiguity.
INSTANTIATE_TEST_SUITE_P(Profile, EnvelopeCases,
                         ::testing::Values(
                             Case{"valid", envelopeOf(kPayload), "accepted"},
                             Case{"twoSegments",
                                  [] {
                                    // A recipe needs a field set before it is used, hence the
                                    // lambda called on the spot; the fields left empty are filled
                                    // in by envelopeWith.
                                    EnvelopeRecipe s;
                                    s.segments = 2;
                                    return envelopeWith(s);
                                  }(),
                                  "encoding: a compact JWS has three segments"},
                             Case{"trailingDotFourSegments", envelopeOf(kPayload) + ".",
                                  "encoding: a compact JWS has three segments"},
                             Case{"oneSegment", "eyJhIjoxfQ",
                                  "encoding: a compact JWS has three segments"},
                             Case{"padded",
                                  [] {
                                    // Padding is refused for its character: '=' is not in the
                                    // base64url alphabet, so the check does not depend on whether
                                    // the padding has the right length.
                                    EnvelopeRecipe s;
                                    s.padSegments = true;
                                    return envelopeWith(s);
                                  }(),
                                  "encoding: segment is not raw base64url"},
                             Case{"standardAlphabet", withSegment(envelopeOf(kPayload), 1, "ab+/"),
                                  "encoding: segment is not raw base64url"},
                             Case{"whiteSpace", withSegment(envelopeOf(kPayload), 1, "eyJh IjoxfQ"),
                                  "encoding: segment is not raw base64url"},
                             Case{"fiveCharacters", withSegment(envelopeOf(kPayload), 0, "eyJhb"),
                                  "encoding: segment does not decode"},
                             Case{"nonCanonicalTailQR", withSegment(envelopeOf(kPayload), 0, "QR"),
                                  "encoding: segment does not re-encode to itself"},
                             Case{"nonCanonicalSignature",
                                  [] {
                                    // 64 bytes make 86 characters, and the last character carries
                                    // four spare bits. Setting them spells the same signature in
                                    // another way, which would pass the cryptographic check; the
                                    // comparison with the re-encoded text is what keeps one
                                    // envelope to one spelling.
                                    EnvelopeRecipe s;
                                    s.noncanonicalSignature = true;
                                    return envelopeWith(s);
                                  }(),
                                  "encoding: segment does not re-encode to itself"},
                             Case{"signature63", signatureOfLength(63),
                                  "encoding: signature is not 64 bytes"},
                             Case{"signature65", signatureOfLength(65),
                                  "encoding: signature is not 64 bytes"},
                             Case{"signatureEmpty", signatureOfLength(0),
                                  "encoding: signature is not 64 bytes"},
                             Case{"emptyHeader", withSegment(envelopeOf(kPayload), 0, ""),
                                  "header: the document is not valid JSON"},
                             Case{"headerNotUtf8", envelopeOf(kPayload, "{\"alg\":\"\xFF\"}"),
                                  "header: bytes are not UTF-8"},
                             Case{"headerNotObject", envelopeOf(kPayload, "[\"ES256\"]"),
                                  "header: the document is not an object"},
                             Case{"headerTooDeep", envelopeOf(kPayload, std::string(33, '[')),
                                  "header: nested too deep"},
                             Case{"headerCrit",
                                  envelopeOf(kPayload, header(R"("ES256")", kTypJson, kKidJson,
                                                              R"(,"crit":["b64"])")),
                                  "header: the header carries a field the profile does not admit"},
                             Case{"headerJwk",
                                  envelopeOf(kPayload, header(R"("ES256")", kTypJson, kKidJson,
                                                              R"(,"jwk":{})")),
                                  "header: the header carries a field the profile does not admit"},
                             Case{"headerDuplicateAlg",
                                  envelopeOf(kPayload, header(R"("ES256")", kTypJson, kKidJson,
                                                              R"(,"alg":"ES256")")),
                                  "header: duplicate key in an object"},
                             Case{"headerNonIntegerNumber",
                                  envelopeOf(kPayload, header(R"("ES256")", kTypJson, kKidJson,
                                                              R"(,"x":1.5)")),
                                  "number: number is not an integer"},
                             Case{"algLowerCase",
                                  envelopeOf(kPayload, header(R"("es256")", kTypJson, kKidJson)),
                                  "algorithm: alg is not the pinned algorithm"},
                             Case{"algNone",
                                  envelopeOf(kPayload, header(R"("none")", kTypJson, kKidJson)),
                                  "algorithm: alg is not the pinned algorithm"},
                             Case{"algNotText",
                                  envelopeOf(kPayload, header("null", kTypJson, kKidJson)),
                                  "algorithm: alg is not the pinned algorithm"},
                             Case{"algMissing",
                                  envelopeOf(kPayload, R"({"typ":"karvo-catalog+jws","kid":"x"})"),
                                  "algorithm: alg is not the pinned algorithm"},
                             Case{"typJwt",
                                  envelopeOf(kPayload, header(R"("ES256")", R"("JWT")", kKidJson)),
                                  "header: typ is not the pinned type"},
                             Case{"typMissing",
                                  envelopeOf(kPayload,
                                             R"({"alg":"ES256","kid":"karvo-catalog-2026-09"})"),
                                  "header: typ is not the pinned type"},
                             Case{"kidNumber",
                                  envelopeOf(kPayload, header(R"("ES256")", kTypJson, "7")),
                                  "header: the header has no kid"},
                             Case{
                                 "kidMissing", envelopeOf(kPayload, R"({"alg":"ES256","typ":"karvo-catalog+jws"})"),
                                 "header: the header has no kid"},
                             Case{
                                 "kidOther",
                                 envelopeOf(kPayload, header(R"("ES256")", kTypJson, R"("other")")),
                                 "unknownKey: no key in this build answers to that kid"},
                             Case{
                                 "badSignature",
                                 [] {
                                   // The signature keeps its 64 bytes and its canonical form, so
                                   // the case gets past the encoding checks and is refused by the
                                   // verification itself.
                                   EnvelopeRecipe s;
                                   s.corruptSignature = true;
                                   return envelopeWith(s);
                                 }(),
                                 "signature: signature does not verify"},
                             Case{"otherKeysSignature",
                                  envelopeOf(kPayload, profileHeader(),
                                             catalogsign::SigningKey::generate()),
                                  "signature: signature does not verify"},
                             Case{"payloadSwapped",
                                  withSegment(envelopeOf(kPayload), 1,
                                              base64Url(R"({"catalog":{},"n":2})")),
                                  "signature: signature does not verify"},
                             Case{"zeroSignature",
                                  withSegment(envelopeOf(kPayload), 2,
                                              base64Url(std::string(64, '\0'))),
                                  "signature: signature does not verify"},
                             Case{"payloadNotUtf8", envelopeOf("{\"a\":\"\xC0\xAF\"}"),
                                  "encodingUtf8: bytes are not UTF-8"},
                             Case{"payloadList", envelopeOf("[]"),
                                  "payloadJson: the document is not an object"},
                             Case{"payloadDuplicate", envelopeOf(R"({"a":1,"a":1})"),
                                  "payloadJson: duplicate key in an object"},
                             Case{"payloadUnsafeNumber", envelopeOf(R"({"a":9007199254740992})"),
                                  "number: number is outside the safe range"},
                             Case{"payloadEmpty", envelopeOf(""),
                                  "payloadJson: the document is not valid JSON"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each envelope here has two or more defects, and the expected text names the one that must be
// found first. Together the cases fix this order: envelope size, segment count, encoding, sizes,
// signature length, then the header as UTF-8, JSON, fields, alg, typ and kid, then the signature
// and last the content of the payload. Moving a check in the verifier changes which refusal
// callers see.
INSTANTIATE_TEST_SUITE_P(
    EarliestCheckWins, EnvelopeCases,
    ::testing::Values(
        Case{"sizeBeforeSegments", std::string(kMaxEnvelopeChars + 1, '.'),
             "size: envelope past the limit"},
        Case{"segmentCountBeforeEncoding", "a=.b=", "encoding: a compact JWS has three segments"},
        Case{"headerSizeBeforePayloadSize",
             withSegment(withSegment(envelopeOf(kPayload), 0, base64Url(std::string(257, ' '))), 1,
                         base64Url(std::string(kMaxPayloadBytes + 1, ' '))),
             "size: header past the limit"},
        Case{"payloadEncodingBeforeSignatureLength",
             withSegment(signatureOfLength(63), 1, "eyJh="),
             "encoding: segment is not raw base64url"},
        Case{"signatureLengthBeforeHeaderDefects",
             withSegment(signatureOfLength(65), 0, base64Url("not json")),
             "encoding: signature is not 64 bytes"},
        Case{"headerUtf8BeforeJson", envelopeOf(kPayload, "\xFF["), "header: bytes are not UTF-8"},
        Case{"fieldsBeforeAlg", envelopeOf(kPayload, header(R"("none")", kTypJson, kKidJson,
                                                            R"(,"b64":false)")),
             "header: the header carries a field the profile does not admit"},
        Case{"algBeforeTyp", envelopeOf(kPayload, header(R"("HS256")", R"("JWT")", "7")),
             "algorithm: alg is not the pinned algorithm"},
        Case{"typBeforeKid", envelopeOf(kPayload, header(R"("ES256")", R"("JWT")", "7")),
             "header: typ is not the pinned type"},
        Case{"signatureBeforePayloadUtf8",
             [] {
               // The byte 0xFF cannot occur in UTF-8, so the payload is defective too. The
               // signature must be reported, because payload bytes are not to be interpreted
               // before they are known to be signed.
               EnvelopeRecipe s;
               s.payload = "\xFF";
               s.corruptSignature = true;
               return envelopeWith(s);
             }(),
             "signature: signature does not verify"},
        Case{"signatureBeforePayloadJson",
             [] {
               // "[]" is valid JSON but not an object; with a good signature the same payload
               // gives the payloadJson refusal of the payloadList case.
               EnvelopeRecipe s;
               s.payload = "[]";
               s.corruptSignature = true;
               return envelopeWith(s);
             }(),
             "signature: signature does not verify"}),
    [](const auto& info) { return std::string(info.param.name); });

// A header of exactly `bytes` bytes in the profile: blanks before the closing brace.
std::string headerOfSize(size_t bytes) {
  // Blanks between the last member and the brace are JSON white space, so the meaning of the
  // header stays the same at any size. `bytes` must not be less than the length of
  // profileHeader(), since the unsigned subtraction would wrap around.
  std::string text = profileHeader();
  text.insert(text.size() - 1, bytes - text.size(), ' ');
  return text;
}

// An object of exactly `bytes` bytes: {"catalog":{},"pad":"xxxx…"}.
std::string payloadOfSize(size_t bytes) {
  // `head` is 21 characters and the closing quote and brace are 2 more, so 100 bytes get 77
  // letters. `bytes` must be at least 23 or the subtraction wraps around.
  const std::string head = R"({"catalog":{},"pad":")";
  return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

// For each limit one input has exactly the admitted size and the next is one larger, so a change
// between "greater" and "greater or equal" in the verifier shows up here.
TEST(SignedStatement, SizeLimitsAreInclusive) {
  EXPECT_EQ(verifyWith(envelopeOf(kPayload, headerOfSize(kMaxHeaderBytes))), "accepted");
  EXPECT_EQ(verifyWith(envelopeOf(kPayload, headerOfSize(kMaxHeaderBytes + 1))),
            "size: header past the limit");
  EXPECT_EQ(verifyWith(envelopeOf(payloadOfSize(kMaxPayloadBytes))), "accepted");
  EXPECT_EQ(verifyWith(envelopeOf(payloadOfSize(kMaxPayloadBytes + 1))),
            "size: payload past the limit");

  // A well-formed envelope cannot reach the character limit with admissible segments, so the
  // boundary is shown by what the next check says: at the limit the payload size decides.
  // Payload and signature segments of 'A's (canonical zero bytes) share what the header leaves.
  std::string atLimit = envelopeOf(kPayload);
  // The index of the first dot equals the length of the header segment; taking off that and the
  // two dots leaves the characters that payload and signature share.
  const size_t rest = kMaxEnvelopeChars - atLimit.find('.') - 2;
  // 86 characters is the length of a 64-byte signature. A segment whose length leaves 1 when
  // divided by 4 cannot be decoded, so the loop moves characters from the payload to the signature
  // until neither has such a length. It takes one step at most: if the payload leaves 1, it drops
  // to 0 and the signature grows to 87, which leaves 3.
  size_t payloadChars = rest - 86;
  while (payloadChars % 4 == 1 || (rest - payloadChars) % 4 == 1) --payloadChars;
  // 'A' stands for six zero bits, so the spare bits are zero whatever the length, and both
  // segments pass the canonical check. The signature is not a real one, but the payload size is
  // refused before that matters.
  atLimit = withSegment(withSegment(atLimit, 1, std::string(payloadChars, 'A')), 2,
                        std::string(rest - payloadChars, 'A'));
  ASSERT_EQ(atLimit.size(), kMaxEnvelopeChars);
  EXPECT_EQ(verifyWith(atLimit), "size: payload past the limit");
  EXPECT_EQ(verifyWith(atLimit + "A"), "size: envelope past the limit");
}

TEST(SignedStatement, ReturnsThePayloadInOrderAndTheKeyThatSigned) {
  const SignedStatement statement =
      verifySignedStatement(envelopeOf(R"({"z":[1,{"b":null}],"a":"\u00e9"})"), devStore());
  EXPECT_EQ(statement.payload.dump(), "{\"z\":[1,{\"b\":null}],\"a\":\"\xC3\xA9\"}");
  EXPECT_EQ(statement.key.kid, test::kKid);
  EXPECT_EQ(statement.key.issuer, "karvo");
}

// The pinned key is checked on every verification, before the signature.
struct KeyCase {
  // As with Case, the name goes into the GoogleTest name. The changes are applied to a copy of the
  // development key's public members.
  const char* name;
  std::map<std::string, std::string> jwkChanges;  // empty value: remove the member
  std::string expected;
};

// Here the envelope stays the same and sound while the trusted key varies, the reverse of
// EnvelopeCases.
class PinnedKeyCases : public ::testing::TestWithParam<KeyCase> {};

// p - 1 and p of P-256, and a 31-byte value, as coordinates.
std::string coordinateHex(const char* hex) {
  std::string bytes;
  // Takes two digits at a time, so 64 digits give 32 bytes; a single digit left at the end would
  // be dropped. hex[i] is tested first, which keeps hex[i + 1] from reading past the terminator.
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return base64Url(bytes);
}
// Field elements run from 0 to p - 1, which makes p the smallest value of the right width that has
// to be refused.
const std::string kPrime =
    coordinateHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
// The largest valid element. It passes the range check, so a key that uses it as x with the
// development key's y gets as far as the curve equation.
const std::string kPrimeMinusOne =
    coordinateHex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE");

std::string flippedLastByte(const std::string& coordinate) {
  // Decoding first keeps the result canonical and of the same width; changing the last character
  // of the text could instead set spare bits and fail as an encoding defect.
  std::string bytes = detail::decodeSegment(coordinate);
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  return base64Url(bytes);
}

TEST_P(PinnedKeyCases, DecidesAsExpected) {
  TrustedCatalogKey key = test::trustedKeyOf(devKey());
  for (const auto& [name, value] : GetParam().jwkChanges) {
    // An empty value erases the member, so the noX and noY cases show a missing coordinate and not
    // one that is present but empty.
    if (value.empty()) {
      key.jwk.erase(name);
    } else {
      key.jwk[name] = value;
    }
  }
  // The kid is left as it was, so the lookup finds the key and the refusal comes from reading its
  // members.
  const CatalogTrustStore store({key});
  EXPECT_EQ(verifyWith(envelopeOf(kPayload), store), GetParam().expected);
}

// The checks run from the key type and curve name, through the coordinates, to the curve equation.
// xBeforeY has a defect in both coordinates and expects the one in x. The widths 31 and 33 lie on
// either side of the 32 bytes of P-256. For one x only y and p - y are on the curve, so flipping a
// bit of y leaves it, and so does exchanging x and y of the development key.
INSTANTIATE_TEST_SUITE_P(
    Coordinates, PinnedKeyCases,
    ::testing::Values(
        KeyCase{"valid", {}, "accepted"},
        KeyCase{"rsa", {{"kty", "RSA"}}, "curve: the trusted key is not on the pinned curve"},
        KeyCase{"noKty", {{"kty", ""}}, "curve: the trusted key is not on the pinned curve"},
        KeyCase{"p384", {{"crv", "P-384"}}, "curve: the trusted key is not on the pinned curve"},
        KeyCase{"noX", {{"x", ""}}, "curve: the trusted key has no x"},
        KeyCase{"noY", {{"y", ""}}, "curve: the trusted key has no y"},
        KeyCase{"xPadded", {{"x", devKey().x() + "="}}, "encoding: segment is not raw base64url"},
        KeyCase{"yNonCanonical", {{"y", "QR"}}, "encoding: segment does not re-encode to itself"},
        KeyCase{"xNarrow",
                {{"x", base64Url(std::string(31, '\x01'))}},
                "curve: a key coordinate is not the width of the curve"},
        KeyCase{"yWide",
                {{"y", base64Url(std::string(33, '\x01'))}},
                "curve: a key coordinate is not the width of the curve"},
        KeyCase{
            "xIsPrime", {{"x", kPrime}}, "curve: a key coordinate is not an element of the field"},
        KeyCase{
            "yIsPrime", {{"y", kPrime}}, "curve: a key coordinate is not an element of the field"},
        KeyCase{"xBeforeY",
                {{"x", kPrime}, {"y", ""}},
                "curve: a key coordinate is not an element of the field"},
        KeyCase{"fieldElementsOffCurve",
                {{"x", kPrimeMinusOne}},
                "curve: the trusted key is not a point of the curve"},
        KeyCase{"yFlipped",
                {{"y", flippedLastByte(devKey().y())}},
                "curve: the trusted key is not a point of the curve"},
        KeyCase{"swapped",
                {{"x", devKey().y()}, {"y", devKey().x()}},
                "curve: the trusted key is not a point of the curve"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedStatement, UnknownKidIsDecidedBeforeTheKeyIsRead) {
  // If the verifier read this key, the answer would be "curve: the trusted key has no x". The
  // store accepts it all the same, since the coordinates are examined at verification and not when
  // the store is built.
  TrustedCatalogKey broken = test::trustedKeyOf(devKey());
  broken.jwk.erase("x");
  const CatalogTrustStore store({broken});
  EXPECT_EQ(verifyWith(envelopeOf(kPayload, header(R"("ES256")", kTypJson, R"("other")")), store),
            "unknownKey: no key in this build answers to that kid");
}

TEST(TrustStore, IndexesByKidAndRefusesDuplicates) {
  // An empty store is valid to build; a lookup in it gives a null pointer and does not throw.
  const CatalogTrustStore empty({});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.find(test::kKid), nullptr);

  // A second key pair under its own kid, as during a rotation when two keys are trusted at once.
  const auto other = catalogsign::SigningKey::generate();
  const CatalogTrustStore two({test::trustedKeyOf(devKey()), test::trustedKeyOf(other, "next")});
  EXPECT_FALSE(two.isEmpty());
  // Fatal on purpose, because the next line dereferences the result. Comparing x then shows that
  // the kid leads to its own key and not to the other one.
  ASSERT_NE(two.find("next"), nullptr);
  EXPECT_EQ(two.find("next")->jwk.at("x"), other.x());
  EXPECT_EQ(two.find("nope"), nullptr);
  // A rotated key signs under its own kid while the old one still verifies.
  EXPECT_EQ(
      verifyWith(envelopeOf(kPayload, header(R"("ES256")", kTypJson, R"("next")"), other), two),
      "accepted");
  EXPECT_EQ(verifyWith(envelopeOf(kPayload), two), "accepted");

  // The two keys differ but both take the default kid, so the kid alone makes them duplicates. The
  // constructor has to throw, since a store that kept one of them silently would refuse envelopes
  // signed by the other. An exception of another type is not caught here and fails the test.
  try {
    const CatalogTrustStore duplicate({test::trustedKeyOf(devKey()), test::trustedKeyOf(other)});
    ADD_FAILURE() << "a store with a duplicate kid was built";
  } catch (const TrustedKeyFormatError& error) {
    EXPECT_STREQ(error.what(), "trusted key: duplicate kid");
  }
}

// Characters carry six bits each. "-_8" is 62, 63, 60, or 111110 111111 111100, which gives FB FF
// and two spare zero bits. "QUJ" ends in 001001 where the canonical "QUI" has 001000, so it spells
// the same two bytes with a spare bit set and is refused.
TEST(Base64Url, CanonicalSegments) {
  EXPECT_EQ(detail::decodeSegment(""), "");
  EXPECT_EQ(detail::decodeSegment("QQ"), "A");
  EXPECT_EQ(detail::decodeSegment("QUI"), "AB");
  EXPECT_EQ(detail::decodeSegment("QUJD"), "ABC");
  EXPECT_EQ(detail::decodeSegment("-_8"), "\xFB\xFF");
  EXPECT_EQ(refusalOf([] { (void)detail::decodeSegment("QUJ"); }),
            "encoding: segment does not re-encode to itself");
  EXPECT_EQ(refusalOf([] { (void)detail::decodeSegment("Q"); }),
            "encoding: segment does not decode");
  EXPECT_EQ(refusalOf([] { (void)detail::decodeSegment("QQ=="); }),
            "encoding: segment is not raw base64url");
  // Lengths 0 to 69 go through each remainder of division by 3, and so each form of the last
  // group, and reach past the 64 bytes of a signature. The core's encoder is also held against the
  // signer's, as the two must agree on every byte.
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + n));
    EXPECT_EQ(detail::decodeSegment(base64Url(bytes)), bytes);
    EXPECT_EQ(detail::encodeBase64Url(bytes), base64Url(bytes));
  }
}

}  // namespace
}  // namespace karvo
