// NAT64 prefix discovery (RFC 7050) and address synthesis (RFC 6052, /96 form), so that a profile
// built on an IPv6-only network can still reach IPv4-only servers.
#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/host_lookup.h"

namespace karvo {

// The first 96 bits of the IPv6 addresses the network's NAT64 uses.
using Nat64Prefix = std::array<std::uint8_t, 12>;

// The prefix of the first IPv6 answer that ends in 192.0.0.170 or 192.0.0.171 (the well-known
// addresses of ipv4only.arpa); IPv4 answers are ignored. None when no answer qualifies.
[[nodiscard]] std::optional<Nat64Prefix> nat64PrefixFrom(const std::vector<QHostAddress>& answers);

// Looks up "ipv4only.arpa" for IPv6 addresses and derives the prefix. None on a failed lookup,
// after `timeout`, or when the network has no NAT64. Never fails.
[[nodiscard]] QCoro::Task<std::optional<Nat64Prefix>> discoverNat64Prefix(
    HostLookup lookup = systemHostLookup(LookupFamily::ipv6Only),
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The IPv6 address text (RFC 5952, lower case, no dotted tail) for an IPv4 literal behind the
// NAT64 prefix. Throws std::invalid_argument when ipv4Text is not a dotted-decimal IPv4 address.
[[nodiscard]] std::string synthesizeNat64(std::string_view ipv4Text, const Nat64Prefix& prefix);

// The prefix of a "ADDRESS/96" text, as operators write it ("64:ff9b::/96"); none otherwise.
[[nodiscard]] std::optional<Nat64Prefix> parseNat64Prefix(std::string_view text);

}  // namespace karvo
