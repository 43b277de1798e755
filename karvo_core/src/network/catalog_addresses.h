// The addresses of the catalog servers, so that a built profile can keep reaching the catalog
// directly while the tunnel captures all other traffic.
#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/host_lookup.h"
#include "network/ip_address.h"

namespace karvo {

// The host of each catalog base URL of the build, in the same order (primary, then mirror).
[[nodiscard]] std::vector<std::string> catalogHosts();

// The IPv4 address a host name of the address-embedding service stands for ("a-b-c-d." + the
// service's domain, the first group at the start of the name or after "." or "-"); none for an
// ordinary host name, which must be looked up.
[[nodiscard]] std::optional<Ipv4Bytes> embeddedIpv4(std::string_view host, std::string_view domain);

// False for loopback, link-local, multicast, unspecified, private and shared IPv4 space, IPv4
// 224.0.0.0 and above, unique-local IPv6 and IPv4-mapped IPv6; true for every other address.
[[nodiscard]] bool isGlobalUnicast(const QHostAddress& address);

// Resolves every host at the same time (address-embedding names without DNS), each waiting at
// most `timeout`; a host that fails or times out contributes nothing. Returns the global unicast
// addresses in host order, as "ADDRESS/32" or "ADDRESS/128"; duplicates stay. Never fails.
[[nodiscard]] QCoro::Task<std::vector<std::string>> resolveCatalogAddresses(
    std::vector<std::string> hosts = catalogHosts(), HostLookup lookup = systemHostLookup(),
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace karvo
