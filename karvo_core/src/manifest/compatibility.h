// Whether a profile template written for one sing-box version can run on the core the app ships.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvo {

// The sing-box version shipped inside the application bundle.
inline constexpr std::string_view kShippedSingboxVersion = "1.14.0";

// None when a template for `singboxVersion` runs on the shipped core (same major version, minor
// from 12 up to the shipped minor, any patch level); otherwise the reason, in English. Never
// throws.
[[nodiscard]] std::optional<std::string> checkCompatibility(std::string_view singboxVersion);

}  // namespace karvo
