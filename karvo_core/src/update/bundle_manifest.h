// The signed manifest of an installed app bundle (.signature/manifest.json + manifest.sig): every
// file with its size, SHA-256 and mode, signed with the release-signing key. Checking it is this
// platform's code-signature check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/signed_manifest.h"

namespace karvo {

// The identity pinned by the build settings.
[[nodiscard]] BundleIdentity pinnedBundleIdentity();

// Empty when the bundle at `bundle` is exactly what its manifest lists (no entry missing, changed
// or unlisted; no setuid, setgid or world-writable entry; no link leaving the bundle), the manifest
// is signed with the key and names the identifier and team. Otherwise the first problem found.
[[nodiscard]] std::string bundleProblem(const std::filesystem::path& bundle,
                                        const BundleIdentity& identity);

// The build named by bin/app-info.json, when it is a decimal number equal to the manifest's build.
[[nodiscard]] std::optional<long long> bundleBuild(const std::filesystem::path& bundle);

}  // namespace karvo
