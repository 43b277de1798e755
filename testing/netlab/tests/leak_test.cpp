// No traffic around the tunnel: a packet capture (an AF_PACKET socket on the client side of the
// veth pair) watches every packet leaving the client namespace while a tunnel runs, through an
// exit switch and a restart of the tunnel (stop and start), while the namespace sends TCP, UDP,
// DNS and ICMP over IPv4 and IPv6 to addresses outside the lab: from sockets whose source address
// the kernel picks, from sockets bound to the tunnel's own addresses, and as the kernel's own
// answer to a DNS answer that came too late. Every outgoing IP packet must go to an exit server's
// address, or, with direct ranges on, into a direct range. The same capture must see the leak when
// the TUN inbound's strict routing is off, and when the core does not take the routes at all: the
// proof that it can (both without the daemon's block, which would hide them; with it, the core
// that takes no routes leaks nothing).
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
#include "lab_fixture.h"
#include "lab_topology.h"
#include "leak_capture.h"
#include "real_core.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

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

class LeakTest : public LabFixture {};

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
  // Without the daemon's block: this is the core's own routing on trial.
  DaemonAnswer started = session.start(std::string(kExits[0].tag), "off");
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

// The capture sees a core that does not take the routes at all: IPv4 and IPv6 go around it. With
// the daemon's block on, the same broken core lets nothing out: every one of those packets is
// dropped before it reaches the link.
struct NoRoutesCase {
  const char* name;
  const char* block;
};

class NoRoutesProof : public LeakTest, public ::testing::WithParamInterface<NoRoutesCase> {};

TEST_P(NoRoutesProof, ACoreThatDoesNotTakeTheRoutesLeaksOnlyWithoutTheBlock) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const bool blocked = std::string(GetParam().block) == "on";
  Lab lab(core);
  TunnelSession session(lab, core);
  setTunOption(session, "strict_route", false);
  setTunOption(session, "auto_route", false);
  DaemonAnswer started = session.start(std::string(kExits[0].tag), GetParam().block);
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  EXPECT_EQ(session.status().blocking, blocked);
  const ControlApi api(lab.client(), session.secret());
  ASSERT_TRUE(waitUntil([&] { return api.get("/version", 1s).status == 200; }, 10s))
      << session.logs();
  Capture capture(lab, directRanges());
  const std::string target(kTargetAddress);
  const std::vector<std::string> outside{kOutside, target, kOutside6};
  sendTraffic(lab, session, capture, {}, blocked ? std::vector<std::string>{} : outside);
  capture.stop();
  const std::string leaks = capture.leaks();
  if (blocked) {
    EXPECT_EQ(leaks, "") << "the block let packets out";
    return;
  }
  for (const std::string& address : outside) {
    EXPECT_NE(leaks.find("to " + address), std::string::npos) << address << "\n" << leaks;
  }
}

INSTANTIATE_TEST_SUITE_P(LeakTest, NoRoutesProof,
                         ::testing::Values(NoRoutesCase{"BlockOff", "off"},
                                           NoRoutesCase{"BlockOn", "on"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netlab
