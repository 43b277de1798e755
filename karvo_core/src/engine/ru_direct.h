// The direct-range list: networks reached without the tunnel when the user turns direct ranges
// on. The list is data embedded in the library at build time (karvo_core/data/ru_direct/).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// The prefixes in CIDR notation, sorted as text, IPv4 and IPv6 interleaved. Split once per
// process on first use; the views point into the embedded text and stay valid for the process.
[[nodiscard]] const std::vector<std::string_view>& ruDirectPrefixes();

// The IPv4 prefixes of the list, in the same order: all that can match while the tunnel carries
// IPv4 only. Made once per process on first use, like the whole list.
[[nodiscard]] const std::vector<std::string_view>& ruDirectIpv4Prefixes();

// The IPv6 prefixes of the list merged into the fewest prefixes that cover exactly the same
// addresses (the list keeps long registry blocks split into /33 and longer pieces; the core gains
// nothing from the pieces and pays for each one it parses), in address order, written in the
// canonical compressed form. Made once per process on first use.
[[nodiscard]] const std::vector<std::string>& ruDirectIpv6Merged();

}  // namespace karvo
