// The checks of a signed statement, in the order that decides which refusal a document with
// several defects gets: sizes and encodings first (no parsing), then the header profile and the
// pinned key, the signature, and the payload only once the signature holds.
#include "catalog/signed_statement.h"

#include <string>

#include "catalog/base64url.h"
#include "catalog/es256.h"
#include "catalog/strict_json.h"
#include "catalog/utf8.h"

namespace karvo {
namespace {

[[noreturn]] void refuse(CatalogRefusal kind, const char* message) {
  throw CatalogRefused(kind, message);
}

// One length test, before anything else looks at the text. The limit counts bytes: the admissible
// alphabet is ASCII, where bytes and characters coincide, and any other character is refused
// anyway.
bool pastEnvelopeLimit(std::string_view envelope) {
  return envelope.size() > kMaxEnvelopeChars;
}

}  // namespace

SignedStatement verifySignedStatement(std::string_view envelope, const CatalogTrustStore& store) {
  if (pastEnvelopeLimit(envelope)) refuse(CatalogRefusal::size, "envelope past the limit");

  const size_t firstDot = envelope.find('.');
  const size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : envelope.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      envelope.find('.', secondDot + 1) != std::string_view::npos) {
    refuse(CatalogRefusal::encoding, "a compact JWS has three segments");
  }
  const std::string_view headerSegment = envelope.substr(0, firstDot);
  const std::string_view payloadSegment = envelope.substr(firstDot + 1, secondDot - firstDot - 1);
  const std::string_view signatureSegment = envelope.substr(secondDot + 1);

  const std::string headerBytes = detail::decodeSegment(headerSegment);
  if (headerBytes.size() > kMaxHeaderBytes) refuse(CatalogRefusal::size, "header past the limit");
  const std::string payloadBytes = detail::decodeSegment(payloadSegment);
  if (payloadBytes.size() > kMaxPayloadBytes)
    refuse(CatalogRefusal::size, "payload past the limit");
  const std::string signature = detail::decodeSegment(signatureSegment);
  if (signature.size() != kSignatureBytes) {
    refuse(CatalogRefusal::encoding, "signature is not 64 bytes");
  }

  if (!detail::isStrictUtf8(headerBytes)) refuse(CatalogRefusal::header, "bytes are not UTF-8");
  const nlohmann::ordered_json header =
      decodeStrictObject(headerBytes, kMaxSafeInteger, CatalogRefusal::header);
  for (const auto& member : header.items()) {
    if (member.key() != "alg" && member.key() != "kid" && member.key() != "typ") {
      refuse(CatalogRefusal::header, "the header carries a field the profile does not admit");
    }
  }
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() ||
      alg->get_ref<const std::string&>() != kPinnedAlgorithm) {
    refuse(CatalogRefusal::algorithm, "alg is not the pinned algorithm");
  }
  const auto typ = header.find("typ");
  if (typ == header.end() || !typ->is_string() ||
      typ->get_ref<const std::string&>() != kPinnedType) {
    refuse(CatalogRefusal::header, "typ is not the pinned type");
  }
  const auto kid = header.find("kid");
  if (kid == header.end() || !kid->is_string()) {
    refuse(CatalogRefusal::header, "the header has no kid");
  }
  const TrustedCatalogKey* key = store.find(kid->get_ref<const std::string&>());
  if (!key) refuse(CatalogRefusal::unknownKey, "no key in this build answers to that kid");

  const auto kty = key->jwk.find("kty");
  const auto crv = key->jwk.find("crv");
  if (kty == key->jwk.end() || kty->second != "EC" || crv == key->jwk.end() ||
      crv->second != "P-256") {
    refuse(CatalogRefusal::curve, "the trusted key is not on the pinned curve");
  }
  const detail::P256Point point = detail::checkPinnedPoint(key->jwk);

  // The signing input is the ASCII text of the first two segments with the dot between them.
  const std::string_view signingInput = envelope.substr(0, secondDot);
  if (!detail::verifyEs256(signingInput, signature, point)) {
    refuse(CatalogRefusal::signature, "signature does not verify");
  }

  if (!detail::isStrictUtf8(payloadBytes)) {
    refuse(CatalogRefusal::encodingUtf8, "bytes are not UTF-8");
  }
  nlohmann::ordered_json payload =
      decodeStrictObject(payloadBytes, kMaxSafeInteger, CatalogRefusal::payloadJson);
  return SignedStatement{std::move(payload), *key};
}

}  // namespace karvo
