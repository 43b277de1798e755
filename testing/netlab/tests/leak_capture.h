// The leak capture of the network lab: an AF_PACKET socket on the client side of the veth pair
// that records every IP packet the client namespace sends on the lab link to a destination that
// is not allowed, and what a test needs to make traffic (outside addresses, socket addresses, a
// DNS query, whether the tunnel carries, a change to the session's TUN inbound). Shared by the
// lab's leak tests.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/ru_direct.h"
#include "http_client.h"
#include "lab.h"
#include "lab_topology.h"
#include "tunnel_session.h"

namespace netlab {

using namespace std::chrono_literals;

using Json = nlohmann::json;

// An address or prefix of either family, network byte order.
struct Prefix {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

// `text` is "ADDRESS" or "ADDRESS/BITS"; false when it is neither IPv4 nor IPv6.
inline bool parsePrefix(std::string_view text, Prefix& out) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  out.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(out.family, address.c_str(), out.bytes.data()) != 1) return false;
  const int width = out.family == AF_INET ? 32 : 128;
  out.bits =
      slash == std::string_view::npos ? width : std::stoi(std::string(text.substr(slash + 1)));
  return out.bits >= 0 && out.bits <= width;
}

inline bool inPrefix(const Prefix& p, int family, const unsigned char* address) {
  if (p.family != family) return false;
  const int whole = p.bits / 8;
  if (std::memcmp(p.bytes.data(), address, static_cast<size_t>(whole)) != 0) return false;
  const int rest = p.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (p.bytes[static_cast<size_t>(whole)] & mask) == (address[whole] & mask);
}

inline std::vector<Prefix> directRanges() {
  std::vector<Prefix> out;
  for (std::string_view text : karvo::ruDirectPrefixes()) {
    Prefix p;
    if (parsePrefix(text, p)) out.push_back(p);
  }
  return out;
}

// An address inside the first direct range of `family`, as text; empty when there is none.
inline std::string firstDirectAddress(int family) {
  for (const Prefix& p : directRanges()) {
    if (p.family != family) continue;
    std::array<unsigned char, 16> host = p.bytes;
    host[family == AF_INET ? 3 : 15] |= 1;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, host.data(), text, sizeof text);
    return text;
  }
  return {};
}

// Neighbour discovery (router and neighbour solicitations and advertisements, ICMPv6 133-136)
// keeps the link itself working and carries nothing of the user's, so it is not a leak. It is
// allowed only in its own form: ICMPv6 right after the fixed header, hop limit 255 (receivers
// drop it otherwise), to a link-scope multicast group, a link-local address or an address of the
// lab link itself (an advertisement answers the router's solicitation there). Any other IPv6
// packet is a leak, link-local or not.
inline bool isNeighbourDiscovery(const unsigned char* ip, size_t length, const Prefix& link) {
  if (length < 41 || ip[6] != IPPROTO_ICMPV6 || ip[7] != 255) return false;
  const unsigned char type = ip[40];
  if (type < ND_ROUTER_SOLICIT || type > ND_NEIGHBOR_ADVERT) return false;
  const unsigned char* dst = ip + 24;
  const bool linkMulticast = dst[0] == 0xff && (dst[1] & 0x0f) == 0x02;
  const bool linkLocal = dst[0] == 0xfe && (dst[1] & 0xc0) == 0x80;
  return linkMulticast || linkLocal || inPrefix(link, AF_INET6, dst);
}

// A multicast listener report (MLD, ICMPv6 131, 132 or 143 behind a hop-by-hop header) tells the
// routers on the link which link-scope groups the host listens to; the kernel sends it by itself
// for a while after an interface or address comes up. It carries nothing of the user's and never
// leaves the link (hop limit 1, to a link-scope group), so it is not a leak either.
inline bool isListenerReport(const unsigned char* ip, size_t length) {
  if (length < 48 || ip[6] != 0 || ip[7] != 1) return false;  // 0: hop-by-hop options
  const size_t options = (static_cast<size_t>(ip[41]) + 1) * 8;
  if (ip[40] != IPPROTO_ICMPV6 || length < 40 + options + 1) return false;
  const unsigned char type = ip[40 + options];
  if (type != 131 && type != 132 && type != 143) return false;
  const unsigned char* dst = ip + 24;
  return dst[0] == 0xff && (dst[1] & 0x0f) == 0x02;
}

// Captures the packets the client namespace sends on the lab link, from construction until
// stop(); records every IP destination that is not allowed.
class Capture {
 public:
  // Packets to `allowedRanges` are allowed; so are those to the exits and to `linkRanges`, but
  // for DNS (TCP or UDP to port 53): names are asked only through the tunnel.
  Capture(const Lab& lab, std::vector<Prefix> allowedRanges, std::vector<Prefix> linkRanges = {})
      : fd_(lab.client().socket(AF_PACKET, SOCK_RAW, 0)),
        ranges_(std::move(allowedRanges)),
        link_(std::move(linkRanges)) {
    // The exits' addresses carry the core's traffic; DNS to them is no one's.
    for (const LabExit& e : kExits) {
      Prefix exit;
      parsePrefix(e.address, exit);
      link_.push_back(exit);
    }
    parsePrefix(std::string(kClientAddress6) + "/" + std::to_string(kLinkPrefix6), link6_);
    const Json links = Json::parse(lab.client().ip({"-j", "link", "show", std::string(kLinkName)}));
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = links.at(0).at("ifindex").get<int>();
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      throw LabError(std::string("bind capture: ") + std::strerror(errno));
    }
    reader_ = std::thread([this] { read(); });
  }
  ~Capture() { stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // One line per packet that left outside the tunnel (the first 20); empty when none did.
  [[nodiscard]] std::string leaks() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const std::string& l : leaks_) out += "  " + l + "\n";
    return out;
  }
  // Whether a packet to `address` (as inet_ntop writes it) left the namespace.
  [[nodiscard]] bool saw(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.count(address) != 0;
  }

 private:
  void read() {
    std::vector<unsigned char> frame(65536);
    // Once asked to stop, the packets already queued on the socket are still read: a reader
    // that lags behind (a loaded machine) would otherwise drop the last ones unseen.
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) break;
        continue;
      }
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), frame.data(), frame.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < ETH_HLEN || from.sll_pkttype != PACKET_OUTGOING) continue;
      const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
      const unsigned char* ip = frame.data() + ETH_HLEN;
      const size_t ipLength = static_cast<size_t>(n) - ETH_HLEN;
      char text[INET6_ADDRSTRLEN] = {};
      if (type == ETH_P_IP && ipLength >= 20) {
        ::inet_ntop(AF_INET, ip + 16, text, sizeof text);
        const size_t header = static_cast<size_t>(ip[0] & 0x0f) * 4;
        const bool ok = allowed(AF_INET, ip + 16) || onLink(AF_INET, ip + 16, ip[9], ip + header,
                                                            ipLength - std::min(header, ipLength));
        note(text, ok, "ipv4 protocol " + std::to_string(ip[9]) + " to ",
             detail(AF_INET, ip + 12, ip[9], ip + header, ipLength - std::min(header, ipLength)));
      } else if (type == ETH_P_IPV6 && ipLength >= 40) {
        ::inet_ntop(AF_INET6, ip + 24, text, sizeof text);
        const bool ok = allowed(AF_INET6, ip + 24) || isNeighbourDiscovery(ip, ipLength, link6_) ||
                        isListenerReport(ip, ipLength) ||
                        onLink(AF_INET6, ip + 24, ip[6], ip + 40, ipLength - 40);
        note(text, ok, "ipv6 next header " + std::to_string(ip[6]) + " to ",
             detail(AF_INET6, ip + 8, ip[6], ip + 40, ipLength - 40));
      } else if (type != ETH_P_ARP) {
        // ARP asks for a neighbour on the link and carries nothing of the user's; any other
        // frame is unexpected here and counts as a leak.
        note("ethertype " + std::to_string(type), false, "");
      }
    }
  }
  [[nodiscard]] bool allowed(int family, const unsigned char* address) const {
    for (const Prefix& p : ranges_) {
      if (inPrefix(p, family, address)) return true;
    }
    return false;
  }
  // To the link's own networks, and not DNS.
  [[nodiscard]] bool onLink(int family, const unsigned char* address, int protocol,
                            const unsigned char* transport, size_t length) const {
    const bool inLink = std::any_of(link_.begin(), link_.end(),
                                    [&](const Prefix& p) { return inPrefix(p, family, address); });
    if (!inLink) return false;
    const bool dns = (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) && length >= 4 &&
                     (transport[2] << 8 | transport[3]) == 53;
    return !dns;
  }
  // Where a leaked packet came from, for the failure message: " (from SOURCE, ports S>D, tcp
  // flags F)" as far as the packet shows them.
  static std::string detail(int family, const unsigned char* source, int protocol,
                            const unsigned char* transport, size_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, source, text, sizeof text);
    std::string out = std::string(" (from ") + text;
    if ((protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) && length >= 4) {
      out += ", ports " + std::to_string(transport[0] << 8 | transport[1]) + ">" +
             std::to_string(transport[2] << 8 | transport[3]);
    }
    if (protocol == IPPROTO_TCP && length >= 14) {
      out += ", tcp flags " + std::to_string(transport[13]);
    }
    return out + ")";
  }
  void note(const std::string& address, bool allowed, const std::string& what,
            const std::string& detail = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.insert(address);
    if (!allowed && leaks_.size() < 20) leaks_.push_back(what + address + detail);
  }

  UniqueFd fd_;
  std::vector<Prefix> ranges_;  // the direct ranges
  std::vector<Prefix> link_;    // the exits and the link's own networks: allowed but for DNS
  Prefix link6_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> leaks_;
  std::set<std::string> seen_;
};

// Addresses outside the lab link, reached only by the namespace's default routes (the IPv6
// one answers from the exit namespace; the IPv4 ones are dropped there).
constexpr const char* kOutside = "203.0.113.80";
constexpr const char* kResolver = "203.0.113.53";
inline const std::string kOutside6(kOutsideAddress6);
constexpr const char* kResolver6 = "2001:db8:ff::53";

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SocketAddress addressOf(const std::string& text, uint16_t port) {
  SocketAddress out;
  if (text.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    out.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    out.length = sizeof *a;
  }
  return out;
}

// A DNS query for example.com, as a resolver client sends it.
inline std::string dnsQuery() {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += std::string(
      "\x07"
      "example"
      "\x03"
      "com"
      "\x00",
      13);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

inline uint16_t checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The target seen through exit `exit`: the tunnel carries traffic. Bounded to 30 s: a core
// under load is slow to bring up its routes and rule sets.
inline bool carriedBy(const Lab& lab, const LabExit& exit) {
  return waitUntil(
      [&] {
        HttpRequest request;
        request.method = "GET";
        request.path = "/echo-peer";
        HttpResult r =
            httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 2s);
        return r.status == 200 && r.body.find(std::string(exit.address)) != std::string::npos;
      },
      30s);
}

// Replaces one member of the TUN inbound in the session's profile.
inline void setTunOption(const TunnelSession& session, const std::string& name, const Json& value) {
  Json profile = Json::parse(std::ifstream(session.profilePath()));
  for (Json& inbound : profile.at("inbounds")) {
    if (inbound.value("type", std::string()) == "tun") inbound[name] = value;
  }
  std::ofstream(session.profilePath(), std::ios::trunc) << profile.dump();
}

}  // namespace netlab
