// The signed release document of the catalog's app section: its Ed25519 check, its payload, and
// the update (if any) it offers to this installation.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

using ReleaseJson = nlohmann::ordered_json;

struct PlatformRelease {
  std::string version;
  long long build = 0;
  long long size = 0;             // bytes of the release file, > 0
  std::string sha256;             // 64 lower-case hexadecimal digits
  std::vector<std::string> urls;  // https addresses, in order of preference, never empty

  friend bool operator==(const PlatformRelease&, const PlatformRelease&) = default;
};

struct ReleaseInfo {
  long long minBuild = 0;
  std::map<std::string, PlatformRelease> platforms;
};

struct AppUpdate {
  std::optional<PlatformRelease> release;  // the release offered to this installation
  bool required = false;                   // this build is older than the document's minBuild
};

// Key id -> 32 raw bytes of an Ed25519 public key.
using UpdateKeys = std::map<std::string, std::string, std::less<>>;

// The build's pinned update keys (one entry), decoded from the build settings.
[[nodiscard]] const UpdateKeys& pinnedUpdateKeys();

// Base64url with or without "=" padding; none when the text is not base64url.
[[nodiscard]] std::optional<std::string> decodeBase64UrlLoose(std::string_view text);

// Every problem (shape, unknown kid, bad encoding, failing signature, invalid payload) is none.
[[nodiscard]] std::optional<ReleaseInfo> verifyReleaseDocument(const ReleaseJson& document,
                                                               const UpdateKeys& keys);
[[nodiscard]] std::optional<ReleaseInfo> parseReleasePayload(const ReleaseJson& value);
[[nodiscard]] std::optional<PlatformRelease> parsePlatform(const ReleaseJson& value);

struct UpdateContext {
  long long appBuild = 0;
  bool storeBuild = false;
  std::string releasePlatform;  // empty: this build has no platform key
};

// The update offered by a release document (none when there is no document).
[[nodiscard]] AppUpdate appUpdate(const std::optional<ReleaseJson>& document,
                                  const UpdateContext& context, const UpdateKeys& keys);

// The context of this build, from the build settings.
[[nodiscard]] UpdateContext buildUpdateContext();

}  // namespace karvo
