// Test signer for catalog envelopes: compact JWS with ES256 under a P-256 key, and on request the
// defective spellings a verifier must refuse (padding, wrong signature length, bad signature,
// extra header members). Test material only; never part of a shipped program.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace catalogsign {

// Unpadded base64url (RFC 4648 §5).
[[nodiscard]] std::string base64Url(std::string_view bytes);

// A P-256 private key.
class SigningKey {
 public:
  // Throws std::runtime_error when the file or text is no P-256 private key.
  [[nodiscard]] static SigningKey fromPemFile(const std::string& path);
  [[nodiscard]] static SigningKey fromPem(std::string_view pem);
  // From the private scalar d (32 bytes big-endian), as a JWK's "d" carries it.
  [[nodiscard]] static SigningKey fromScalar(std::string_view d);
  [[nodiscard]] static SigningKey generate();

  // ECDSA P-256 over SHA-256 of `input`: 64 bytes, R then S, each 32 bytes big-endian.
  [[nodiscard]] std::string signEs256(std::string_view input) const;
  // The public coordinates, unpadded base64url of 32 bytes each.
  [[nodiscard]] std::string x() const;
  [[nodiscard]] std::string y() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit SigningKey(EVP_PKEY* key);
  std::shared_ptr<EVP_PKEY> _key;
};

// {"alg":…,"typ":…,"kid":…} followed by the extra members, each given as name and JSON text.
[[nodiscard]] std::string headerJson(
    std::string_view alg, std::string_view typ, std::string_view kid,
    const std::vector<std::pair<std::string, std::string>>& extraMembers = {});

struct EnvelopeRecipe {
  std::string header;                    // the protected header, exactly these bytes
  std::string payload;                   // the payload, exactly these bytes
  bool padSegments = false;              // append '=' padding to every segment
  std::optional<size_t> signatureBytes;  // cut the signature, or extend it with zero bytes
  bool corruptSignature = false;         // flip one bit of the signature after signing
  bool noncanonicalSignature = false;    // set unused tail bits of the signature's last char
  std::optional<size_t> segments;        // 2: drop the signature; 4 or more: append empty ones
};

// header.payload.signature; the signature covers the first two segments as written.
[[nodiscard]] std::string makeEnvelope(const SigningKey& key, const EnvelopeRecipe& recipe);

}  // namespace catalogsign
