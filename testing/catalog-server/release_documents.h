// Release documents for the self-update tests: an Ed25519 signer for the document format (kid,
// base64url payload, sig) and the scenarios the catalog server publishes. Test material only.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace catalogserver {

class ReleaseSigner {
 public:
  // Throws std::runtime_error when the file holds no Ed25519 private key.
  [[nodiscard]] static ReleaseSigner fromPemFile(const std::string& path);
  [[nodiscard]] static ReleaseSigner generate();

  // 64-byte Ed25519 signature of the message.
  [[nodiscard]] std::string sign(std::string_view message) const;
  // {"kid": kid, "payload": base64url(payload), "sig": base64url(signature)}, unpadded.
  [[nodiscard]] nlohmann::ordered_json document(std::string_view kid,
                                                std::string_view payload) const;

 private:
  explicit ReleaseSigner(EVP_PKEY* key);
  std::shared_ptr<EVP_PKEY> _key;
};

// Unpadded base64url.
[[nodiscard]] std::string releaseBase64Url(std::string_view bytes);

struct ReleaseFile {
  std::string name;  // karvo-VERSION-linux-x86_64.tar.gz
  std::string bytes;
  std::string sha256;  // lower-case hex
};

struct ScenarioRequest {
  std::string scenario;
  std::string origin;   // "https://host:port" the addresses point at
  std::string version;  // of the offered release
  long long build = 0;
  long long minBuild = 0;
};

// The document of a scenario (README.md lists them), or null for an unknown scenario.
[[nodiscard]] nlohmann::ordered_json scenarioDocument(const ScenarioRequest& request,
                                                      const ReleaseFile& file,
                                                      const ReleaseSigner& updateKey,
                                                      std::string_view kid);

}  // namespace catalogserver
