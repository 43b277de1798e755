// Release document scenarios and their Ed25519 signer.
#include "release_documents.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace catalogserver {

using Json = nlohmann::ordered_json;

// Builds signed JSON documents that announce a release for download, either sound or with one
// chosen defect. scenarioDocument fills in an honest release entry, lets the scenario change one
// detail of the entry, the platform, the kid or the signing key, and only then serialises and
// signs the payload. A changed payload therefore still carries a signature that matches it.
// ReleaseSigner keeps its key in a shared_ptr that releases it with EVP_PKEY_free, so copies of a
// signer share one key.
ReleaseSigner::ReleaseSigner(EVP_PKEY* key) : _key(key, EVP_PKEY_free) {}

ReleaseSigner ReleaseSigner::fromPemFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) throw std::runtime_error("cannot open " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // EVP_PKEY_free accepts null, so this one branch serves both unreadable PEM text and a key of
  // another type.
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    throw std::runtime_error(path + " holds no Ed25519 private key");
  }
  return ReleaseSigner(key);
}

ReleaseSigner ReleaseSigner::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  return ReleaseSigner(key);
}

std::string ReleaseSigner::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in
  // whole through the one-shot EVP_DigestSign.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, _key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return signature;
}

Json ReleaseSigner::document(std::string_view kid, std::string_view payload) const {
  Json doc = Json::object();
  doc["kid"] = std::string(kid);
  doc["payload"] = releaseBase64Url(payload);
  // The signature covers the raw payload bytes, not their base64url text, so a verifier has to
  // decode the payload before checking it.
  doc["sig"] = releaseBase64Url(sign(payload));
  return doc;
}

std::string releaseBase64Url(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // At most 4 bits wait here between bytes, so old bits shifted out of the top of the buffer
    // have already been written.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 63]);
    }
  }
  // Left-aligns the 2 or 4 leftover bits in a last character. The single byte 0xFF gives index 63
  // '_', then (255 << 4) & 63 = 48 'w', so "_w".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

Json scenarioDocument(const ScenarioRequest& request, const ReleaseFile& file,
                      const ReleaseSigner& updateKey, std::string_view kid) {
  const std::string fileUrl = request.origin + "/release/file/" + file.name;
  Json entry = Json::object();
  entry["version"] = request.version;
  entry["build"] = request.build;
  entry["size"] = static_cast<long long>(file.bytes.size());
  entry["sha256"] = file.sha256;
  entry["urls"] = Json::array({fileUrl});
  entry["notes"] = Json::object({{"en", "Test release"}});
  std::string platform = "linux-x86_64";
  std::string documentKid(kid);
  const ReleaseSigner* signer = &updateKey;
  // Created on the first call, whatever the scenario, and reused by later calls in the process; it
  // must outlive the call's signer pointer.
  static const ReleaseSigner otherKey = ReleaseSigner::generate();

  const std::string& s = request.scenario;
  if (s == "good") {
  } else if (s == "wrong-key") {
    signer = &otherKey;
  } else if (s == "wrong-kid") {
    // Only the label changes: the signature is still made with updateKey.
    documentKid = "karvo-update-other";
  } else if (s == "wrong-platform") {
    platform = "macos-arm64";
  } else if (s == "size-too-large") {
    entry["size"] = static_cast<long long>(file.bytes.size()) + 1;
  } else if (s == "digest-mismatch") {
    entry["sha256"] = std::string(64, '0');
  } else if (s == "body-larger") {
    // The file is announced as its first 1000 bytes; the server sends all of it.
    entry["size"] = 1000;
  } else if (s == "stalled") {
    entry["urls"] = Json::array({request.origin + "/release/stall/" + file.name});
  } else if (s == "mirror-404") {
    // The missing address comes first, so a client reaches the file only by going on to the second
    // one.
    entry["urls"] = Json::array({request.origin + "/release/missing/" + file.name, fileUrl});
  } else {
    return Json();
  }
  Json payload = Json::object();
  payload["schema"] = 1;
  payload["minBuild"] = request.minBuild;
  payload["platforms"] = Json::object({{platform, entry}});
  return signer->document(documentKid, payload.dump());
}

}  // namespace catalogserver
