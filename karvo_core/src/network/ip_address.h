// Small helpers for IP address texts: strict IPv4 literals and the RFC 5952 IPv6 text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvo {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The four bytes of a dotted-decimal IPv4 literal (exactly four decimal parts, each 0..255,
// no leading zeros); none for anything else, host names and IPv6 texts included.
[[nodiscard]] std::optional<Ipv4Bytes> parseIpv4(std::string_view text);

// The sixteen bytes of an IPv6 literal without zone; none for anything else.
[[nodiscard]] std::optional<Ipv6Bytes> parseIpv6(std::string_view text);

// Dotted decimal.
[[nodiscard]] std::string formatIpv4(const Ipv4Bytes& bytes);

// Lower-case hexadecimal groups without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written as "::", never a dotted IPv4 tail (RFC 5952 otherwise).
[[nodiscard]] std::string formatIpv6(const Ipv6Bytes& bytes);

}  // namespace karvo
