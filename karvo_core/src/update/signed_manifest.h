// The signed file list of an app bundle (.signature/manifest.json and its Ed25519 signature
// manifest.sig) as data: verified and parsed from bytes, with no file-system access, so that the
// installed-bundle check and the archive unpacker share one reading of it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace karvo {

struct BundleIdentity {
  std::string publicKey;   // 32 raw bytes of the release-signing Ed25519 key
  std::string identifier;  // the app identifier the manifest must carry
  std::string team;        // the signing team the manifest must carry
};

inline constexpr std::size_t kManifestLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kManifestSignatureLimit = 1024;

struct ManifestEntry {
  enum class Type { file, dir, link };
  Type type = Type::file;
  long long size = 0;   // files only
  std::string sha256;   // files only, as written in the manifest
  unsigned mode = 0;    // permission bits, 07777 at most
  std::string target;   // links only; stays inside the bundle
};

struct BundleManifest {
  std::string build;                              // as written, unchecked
  std::map<std::string, ManifestEntry> entries;  // by path relative to the bundle
  long long totalFileBytes = 0;                   // sum of the files' sizes
};

// The manifest when `sig` is a valid signature of `text` by the identity's key, the manifest names
// the identifier and team and its file list is well formed (safe relative paths, nothing under
// .signature, no duplicate, links that stay inside, sizes >= 0). Otherwise none, with the first
// problem in `problem`.
[[nodiscard]] std::optional<BundleManifest> verifiedManifest(const std::string& text,
                                                             const std::string& sig,
                                                             const BundleIdentity& identity,
                                                             std::string& problem);

// A relative path inside the bundle: no empty, "." or ".." segment, not absolute.
[[nodiscard]] bool safeRelativePath(const std::string& path);

}  // namespace karvo
