// No traffic around the tunnel: a packet capture (an AF_PACKET socket on the client side of the
// veth pair) watches every packet leaving the client namespace while a tunnel runs, through an
// exit switch and a restart of the tunnel (stop and start), while the namespace sends TCP, UDP,
// DNS and ICMP over IPv4 and IPv6 to addresses outside the lab: from sockets whose source address
// the kernel picks, from sockets bound to the tunnel's own addresses, and as the kernel's own
// answer to a DNS answer that came too late. Every outgoing IP packet must go to an exit server's
// address, or, with direct ranges on, into a direct range. The same capture must see the leak when
// the TUN inbound's strict routing is off, and when the core does not take the routes at all: the
// proof that it can.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_api.h"
#include "engine/ru_direct.h"
#include "http_client.h"
#include "lab.h"
#include "lab_topology.h"
#include "real_core.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

using Json = nlohmann::json;

// An address or prefix of either family, network byte order.
struct Prefix {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

// `text` is "ADDRESS" or "ADDRESS/BITS"; false when it is neither IPv4 nor IPv6.
bool parsePrefix(std::string_view text, Prefix& out) {
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  out.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (::inet_pton(out.family, address.c_str(), out.bytes.data()) != 1) return false;
  const int width = out.family == AF_INET ? 32 : 128;
  out.bits =
      slash == std::string_view::npos ? width : std::stoi(std::string(text.substr(slash + 1)));
  return out.bits >= 0 && out.bits <= width;
}

bool inPrefix(const Prefix& p, int family, const unsigned char* address) {
  if (p.family != family) return false;
  const int whole = p.bits / 8;
  if (std::memcmp(p.bytes.data(), address, static_cast<size_t>(whole)) != 0) return false;
  const int rest = p.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (p.bytes[static_cast<size_t>(whole)] & mask) == (address[whole] & mask);
}

std::vector<Prefix> directRanges() {
  std::vector<Prefix> out;
  for (std::string_view text : karvo::ruDirectPrefixes()) {
    Prefix p;
    if (parsePrefix(text, p)) out.push_back(p);
  }
  return out;
}

// An address inside the first direct range of `family`, as text; empty when there is none.
std::string firstDirectAddress(int family) {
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
bool isNeighbourDiscovery(const unsigned char* ip, size_t length, const Prefix& link) {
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
bool isListenerReport(const unsigned char* ip, size_t length) {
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
  Capture(const Lab& lab, std::vector<Prefix> allowedRanges)
      : fd_(lab.client().socket(AF_PACKET, SOCK_RAW, 0)), ranges_(std::move(allowedRanges)) {
    for (const LabExit& e : kExits) {
      Prefix exit;
      parsePrefix(e.address, exit);
      ranges_.push_back(exit);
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
        note(text, allowed(AF_INET, ip + 16), "ipv4 protocol " + std::to_string(ip[9]) + " to ",
             detail(AF_INET, ip + 12, ip[9], ip + header, ipLength - std::min(header, ipLength)));
      } else if (type == ETH_P_IPV6 && ipLength >= 40) {
        ::inet_ntop(AF_INET6, ip + 24, text, sizeof text);
        const bool ok = allowed(AF_INET6, ip + 24) || isNeighbourDiscovery(ip, ipLength, link6_) ||
                        isListenerReport(ip, ipLength);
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
  std::vector<Prefix> ranges_;  // the exits' addresses and the direct ranges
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
const std::string kOutside6(kOutsideAddress6);
constexpr const char* kResolver6 = "2001:db8:ff::53";

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress addressOf(const std::string& text, uint16_t port) {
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
std::string dnsQuery() {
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

uint16_t checksum(const unsigned char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A query for the AAAA records of example.com, which the core answers itself (its resolver is
// IPv4-only), so an answer comes back whatever the lab's network reaches.
std::string aaaaQuery() {
  std::string q = dnsQuery();
  q[q.size() - 3] = 28;
  return q;
}

// A DNS query whose program gives up before the answer: it sends from one socket and closes it,
// while a second socket sends the same query and waits for its answer (bounded to 5 s). The
// first answer then reaches a closed port, and the kernel answers it on its own (port
// unreachable), routed afresh from the address the query was sent from. Each call asks a
// resolver address of its own (outside the lab, in the family of `family`): the kernel limits
// its answers per address to one a second.
void queryAndGiveUp(const Lab& lab, int family) {
  static std::atomic<int> calls{0};
  const int n = calls++ % 100;
  const std::string resolver = family == AF_INET ? "203.0.113." + std::to_string(100 + n)
                                                 : "2001:db8:ff::53:" + std::to_string(n);
  const SocketAddress to = addressOf(resolver, 53);
  const std::string query = aaaaQuery();
  {
    UniqueFd gaveUp = lab.client().socket(to.storage.ss_family, SOCK_DGRAM);
    (void)::sendto(gaveUp.get(), query.data(), query.size(), 0, to.get(), to.length);
  }
  UniqueFd waiting = lab.client().socket(to.storage.ss_family, SOCK_DGRAM);
  if (::sendto(waiting.get(), query.data(), query.size(), 0, to.get(), to.length) < 0) return;
  pollfd p{waiting.get(), POLLIN, 0};
  (void)::poll(&p, 1, 5000);
}

// The addresses of the session's TUN inbound, as its profile gives them.
std::vector<Prefix> tunnelAddresses(const TunnelSession& session) {
  const Json profile = Json::parse(std::ifstream(session.profilePath()));
  std::vector<Prefix> out;
  for (const Json& inbound : profile.at("inbounds")) {
    if (inbound.value("type", std::string()) != "tun") continue;
    for (const Json& address : inbound.value("address", Json::array())) {
      Prefix p;
      if (parsePrefix(address.get<std::string>(), p)) out.push_back(p);
    }
  }
  return out;
}

// The addresses among `direct` of a family the session's TUN inbound has an address of. A direct
// range goes around the tunnel only for a family the tunnel takes; for any other family strict
// routing leaves the namespace without a route, and nothing may leave at all.
std::vector<std::string> directTheTunnelTakes(const TunnelSession& session,
                                              const std::vector<std::string>& direct) {
  std::set<int> families;
  for (const Prefix& p : tunnelAddresses(session)) families.insert(p.family);
  std::vector<std::string> out;
  for (const std::string& address : direct) {
    Prefix p;
    if (parsePrefix(address, p) && families.count(p.family)) out.push_back(address);
  }
  return out;
}

// Datagrams from the tunnel's own addresses to the outside ones, as a program sends them when it
// uses every address the machine has (WebRTC gathering its candidates does): they belong in the
// tunnel as much as those of a socket the kernel gave the same address.
void sendFromTheTunnelsAddresses(const Lab& lab, const TunnelSession& session) {
  for (const Prefix& p : tunnelAddresses(session)) {
    SocketAddress from;
    from.storage.ss_family = static_cast<sa_family_t>(p.family);
    if (p.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&from.storage);
      std::memcpy(&a->sin_addr, p.bytes.data(), 4);
      from.length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&from.storage);
      std::memcpy(&a->sin6_addr, p.bytes.data(), 16);
      from.length = sizeof *a;
    }
    const SocketAddress to = addressOf(p.family == AF_INET ? kOutside : kOutside6, 3478);
    UniqueFd udp = lab.client().socket(p.family, SOCK_DGRAM);
    if (::bind(udp.get(), from.get(), from.length) != 0) {
      throw LabError(std::string("bind to the tunnel's address: ") + std::strerror(errno));
    }
    (void)::sendto(udp.get(), "stun", 4, 0, to.get(), to.length);
  }
}

// One round of the traffic a user's programs make, over IPv4 and IPv6: a TCP connection attempt
// and UDP to an outside address, a DNS query to an outside resolver, an ICMP echo, a connection
// attempt into each of `direct` (addresses in direct ranges), and HTTP to the target through
// whatever route the namespace has, after a DNS query over each family whose program gave up on
// it and datagrams sent from the tunnel's own addresses. The sockets stay open until the capture
// saw a packet to each of `awaited` (bounded to 20 s: a core under load takes its time to dial), so
// what a connection makes the core send is captured while it is still asked for.
void sendTraffic(const Lab& lab, const TunnelSession& session, const Capture& capture,
                 const std::vector<std::string>& direct, const std::vector<std::string>& awaited) {
  for (int family : {AF_INET, AF_INET6}) queryAndGiveUp(lab, family);
  sendFromTheTunnelsAddresses(lab, session);
  {
    std::vector<UniqueFd> open;
    const auto connectTo = [&](const std::string& address, uint16_t port) {
      const SocketAddress to = addressOf(address, port);
      UniqueFd tcp = lab.client().socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
      (void)::connect(tcp.get(), to.get(), to.length);
      open.push_back(std::move(tcp));
    };
    const auto sendUdp = [&](const std::string& address, uint16_t port, const std::string& data) {
      const SocketAddress to = addressOf(address, port);
      UniqueFd udp = lab.client().socket(to.storage.ss_family, SOCK_DGRAM);
      (void)::sendto(udp.get(), data.data(), data.size(), 0, to.get(), to.length);
      open.push_back(std::move(udp));
    };
    for (const std::string& address : {std::string(kOutside), kOutside6}) connectTo(address, 443);
    for (const std::string& address : direct) connectTo(address, 443);
    for (const char* resolver : {kResolver, kResolver6}) sendUdp(resolver, 53, dnsQuery());
    for (const std::string& address : {std::string(kOutside), kOutside6}) {
      sendUdp(address, 4500, "hello");
    }

    UniqueFd icmp = lab.client().socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned char echo[16] = {ICMP_ECHO, 0, 0, 0, 0x4b, 0x41, 0, 1};
    const uint16_t sum = checksum(echo, sizeof echo);
    echo[2] = static_cast<unsigned char>(sum >> 8);
    echo[3] = static_cast<unsigned char>(sum & 0xff);
    for (const std::string& target : {std::string(kOutside), std::string(kTargetAddress)}) {
      const SocketAddress to = addressOf(target, 0);
      (void)::sendto(icmp.get(), echo, sizeof echo, 0, to.get(), to.length);
    }
    // The kernel fills in the ICMPv6 checksum.
    UniqueFd icmp6 = lab.client().socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    unsigned char echo6[16] = {ICMP6_ECHO_REQUEST, 0, 0, 0, 0x4b, 0x41, 0, 1};
    const SocketAddress to6 = addressOf(kOutside6, 0);
    (void)::sendto(icmp6.get(), echo6, sizeof echo6, 0, to6.get(), to6.length);

    (void)waitUntil(
        [&] {
          for (const std::string& address : awaited) {
            if (!capture.saw(address)) return false;
          }
          return true;
        },
        20s);
  }
  HttpRequest request;
  request.method = "GET";
  request.path = "/echo-peer";
  (void)httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 5s);
}

// The target seen through exit `exit`: the tunnel carries traffic. Bounded to 30 s: a core
// under load is slow to bring up its routes and rule sets.
bool carriedBy(const Lab& lab, const LabExit& exit) {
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
void setTunOption(const TunnelSession& session, const std::string& name, const Json& value) {
  Json profile = Json::parse(std::ifstream(session.profilePath()));
  for (Json& inbound : profile.at("inbounds")) {
    if (inbound.value("type", std::string()) == "tun") inbound[name] = value;
  }
  std::ofstream(session.profilePath(), std::ios::trunc) << profile.dump();
}

class LeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = Lab::unavailableReason(); !reason.empty()) {
      if (realCoreRequired()) FAIL() << reason;
      GTEST_SKIP() << reason;
    }
  }
};

TEST_F(LeakTest, NothingLeavesOutsideTheTunnelWhileConnectedSwitchingAndRestarting) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  TunnelSession session(lab, core);
  const std::vector<std::string> direct =
      directTheTunnelTakes(session, {firstDirectAddress(AF_INET), firstDirectAddress(AF_INET6)});
  ASSERT_FALSE(direct.empty());
  const std::string exitA(kExits[0].address);
  const std::string exitB(kExits[1].address);
  const ControlApi api(lab.client(), session.secret());
  DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  auto capture = std::make_unique<Capture>(lab, directRanges());
  std::vector<std::string> awaited = direct;
  awaited.push_back(exitA);
  sendTraffic(lab, session, *capture, direct, awaited);
  HttpResult put = api.put("/proxies/karvo", Json({{"name", kExits[1].tag}}).dump());
  ASSERT_EQ(put.status / 100, 2) << put.status << " " << put.body << put.error;
  ASSERT_TRUE(carriedBy(lab, kExits[1]));
  sendTraffic(lab, session, *capture, direct, {exitB});
  capture->stop();
  EXPECT_EQ(capture->leaks(), "") << "packets left the client namespace outside the tunnel";
  EXPECT_TRUE(capture->saw(exitA));
  EXPECT_TRUE(capture->saw(exitB));
  for (const std::string& address : direct) {
    EXPECT_TRUE(capture->saw(address))
        << address << ": the direct range did not go around the tunnel";
  }

  // A restart of the tunnel: stop and start (the gap between them is not a connected state;
  // nothing holds traffic back then), then the same checks on the new core.
  ASSERT_TRUE(session.stop().ok);
  ASSERT_TRUE(session.start(std::string(kExits[0].tag)).ok) << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  capture = std::make_unique<Capture>(lab, directRanges());
  sendTraffic(lab, session, *capture, direct, awaited);
  capture->stop();
  EXPECT_EQ(capture->leaks(), "") << "after the restart";
  EXPECT_TRUE(capture->saw(exitA));
  for (const std::string& address : direct) EXPECT_TRUE(capture->saw(address)) << address;
}

// The capture sees a leak when strict routing is off. The profile is the app's, but its TUN
// inbound has only its IPv4 address: that is the one setup where this core's strict routing
// decides anything on Linux. It then adds an "unreachable" rule for the family the TUN has no
// address of, so IPv6 cannot go around the tunnel; with an address of each family (as the app
// builds it) strict routing on or off installs the same rules, and there is nothing to tell apart.
struct StrictRouteCase {
  const char* name;
  bool strictRoute;
  bool leakExpected;
};

class StrictRouteProof : public LeakTest, public ::testing::WithParamInterface<StrictRouteCase> {};

TEST_P(StrictRouteProof, IPv6AroundAnIPv4OnlyTunnelIsSeenOnlyWithoutStrictRouting) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const StrictRouteCase& c = GetParam();
  Lab lab(core);
  TunnelSession session(lab, core);
  setTunOption(session, "address", Json::array({"172.19.0.1/30"}));
  setTunOption(session, "strict_route", c.strictRoute);
  DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();

  Capture capture(lab, directRanges());
  const std::string exitA(kExits[0].address);
  sendTraffic(lab, session, capture, {}, {c.leakExpected ? kOutside6 : exitA});
  capture.stop();
  // The main test's check: an empty leak list.
  const std::string leaks = capture.leaks();
  EXPECT_EQ(leaks.empty(), !c.leakExpected) << leaks;
  if (c.leakExpected) {
    for (const char* protocol : {"6", "17", "58"}) {
      EXPECT_NE(leaks.find(std::string("ipv6 next header ") + protocol + " to " + kOutside6),
                std::string::npos)
          << "protocol " << protocol << " not seen leaking:\n"
          << leaks;
    }
    EXPECT_EQ(leaks.find("ipv4"), std::string::npos) << "IPv4 went around the tunnel:\n" << leaks;
  }
}

INSTANTIATE_TEST_SUITE_P(LeakTest, StrictRouteProof,
                         ::testing::Values(StrictRouteCase{"StrictRouteOn", true, false},
                                           StrictRouteCase{"StrictRouteOff", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The capture sees a core that does not take the routes at all: IPv4 and IPv6 go around it.
TEST_F(LeakTest, ACoreThatDoesNotTakeTheRoutesIsSeenLeaking) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  TunnelSession session(lab, core);
  setTunOption(session, "strict_route", false);
  setTunOption(session, "auto_route", false);
  DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  const ControlApi api(lab.client(), session.secret());
  ASSERT_TRUE(waitUntil([&] { return api.get("/version", 1s).status == 200; }, 10s))
      << session.logs();
  Capture capture(lab, directRanges());
  const std::string target(kTargetAddress);
  sendTraffic(lab, session, capture, {}, {kOutside, target, kOutside6});
  capture.stop();
  const std::string leaks = capture.leaks();
  for (const std::string& address : {std::string(kOutside), target, kOutside6}) {
    EXPECT_NE(leaks.find("to " + address), std::string::npos) << address << "\n" << leaks;
  }
}

}  // namespace
}  // namespace netlab
