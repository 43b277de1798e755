// The fixed layout of the network lab: addresses (documentation ranges only), ports and exit
// identities. The lab builds it, the catalog test server's lab catalog points at it, and the
// tests check what the target reports against it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace netlab {

// The veth pair between the client namespace and the exit namespace.
inline constexpr std::string_view kClientAddress = "192.0.2.1";
inline constexpr std::string_view kLinkName = "lab0";
inline constexpr int kLinkPrefix = 24;

// IPv6 on the same link (documentation prefix 2001:db8::/32): the client's global address, and
// the exit namespace's address on the link, which the client's IPv6 default route leads to.
inline constexpr std::string_view kClientAddress6 = "2001:db8:1::1";
inline constexpr std::string_view kRouterAddress6 = "2001:db8:1::2";
inline constexpr int kLinkPrefix6 = 64;
// An IPv6 address off the link, held by the exit namespace so that it answers (echo replies,
// TCP resets). From the client namespace it is reached only by the IPv6 default route, or by a
// tunnel's exit.
inline constexpr std::string_view kOutsideAddress6 = "2001:db8:ff::80";

// An exit: a vless inbound of the exit core on `address`:`port`, whose traffic leaves from
// `address`, so the target sees which exit carried a connection. The dead exit's address answers
// on the link, but nothing listens on its port.
struct LabExit {
  std::string_view tag;
  std::string_view name;
  std::string_view address;
  uint16_t port;
  std::string_view uuid;
  bool live;
};

inline constexpr std::array<LabExit, 3> kExits{{
    {"lab-a", "Lab exit A", "192.0.2.2", 10001, "5c1e0a3e-1b7e-4c55-9a53-0000000000a1", true},
    {"lab-b", "Lab exit B", "192.0.2.3", 10002, "5c1e0a3e-1b7e-4c55-9a53-0000000000b2", true},
    {"lab-dead", "Lab dead exit", "192.0.2.4", 10003, "5c1e0a3e-1b7e-4c55-9a53-0000000000d3",
     false},
}};

// The target service in the exit namespace: HTTP on this address answers with the peer address
// it saw. Reached from the client namespace only through an exit (or, without a tunnel, straight
// over the link from kClientAddress).
inline constexpr std::string_view kTargetAddress = "198.51.100.10";
inline constexpr uint16_t kTargetPort = 80;
inline constexpr uint16_t kTargetTlsPort = 443;

// The core's control API inside the client namespace (what the profile builder writes).
inline constexpr std::string_view kControlHost = "127.0.0.1";
inline constexpr uint16_t kControlPort = 9090;

}  // namespace netlab
