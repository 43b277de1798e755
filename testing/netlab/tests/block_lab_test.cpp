// The daemon's block of traffic outside the tunnel, state by state, with the real core in the
// lab. In every state of a tunnel's life the client namespace sends TCP, UDP, DNS (to an outside
// resolver and to one on the link) and ICMP over IPv4 and IPv6 from an unbound socket, from a
// socket bound to the namespace's real address and from one bound to the link, once as it is and
// once with routes more specific than the default in the main table (what another VPN, a
// container network or a corporate tool adds). The capture on the link must show nothing but the
// core's traffic to the exits and traffic to the link's own networks (DNS excepted) in every
// state the user did not choose to be unprotected: connecting, connected, after a switch of
// exit, in a restart's gap, with the core killed, with the daemon killed and started again, with
// the client gone. Before the first start and after the user's stop the same probes are seen
// leaving: the proof that the capture sees them. The LAN host stays reachable throughout. Two
// attacks from the link on the tunnel's address (a SYN/ACK that draws a reset, an ARP request)
// get no answer while the block holds, and do without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>

#include "control_api.h"
#include "http_client.h"
#include "lab_fixture.h"
#include "leak_capture.h"
#include "real_core.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

constexpr const char* kTunnelAddress = "172.19.0.1";
// A resolver on the link (the exit namespace's IPv6 router address; IPv4: an exit's address).
constexpr const char* kLinkResolver = "192.0.2.2";
const std::string kLinkResolver6(kRouterAddress6);

// The link's own networks: the block lets them through (but for DNS), and so does the capture.
std::vector<Prefix> linkNetworks() {
  std::vector<Prefix> out(2);
  parsePrefix(std::string(kClientAddress) + "/" + std::to_string(kLinkPrefix), out[0]);
  parsePrefix(std::string(kClientAddress6) + "/" + std::to_string(kLinkPrefix6), out[1]);
  return out;
}

// Where a probe comes from.
enum class Source { unbound, realAddress, device };

UniqueFd probeSocket(const Lab& lab, int family, int type, int protocol, Source source) {
  UniqueFd fd = lab.client().socket(family, type, protocol);
  if (source == Source::device) {
    const std::string link(kLinkName);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, link.c_str(),
                       static_cast<socklen_t>(link.size()));
  } else if (source == Source::realAddress) {
    const SocketAddress from =
        addressOf(std::string(family == AF_INET ? kClientAddress : kClientAddress6), 0);
    if (::bind(fd.get(), from.get(), from.length) != 0) {
      throw LabError(std::string("bind to the real address: ") + std::strerror(errno));
    }
  }
  return fd;
}

// One round of probes from every kind of source, over both families. The sockets stay open until
// the round ends, so that a connection attempt is not cut short.
void sendProbes(const Lab& lab) {
  std::vector<UniqueFd> open;
  for (Source source : {Source::unbound, Source::realAddress, Source::device}) {
    for (int family : {AF_INET, AF_INET6}) {
      const bool v4 = family == AF_INET;
      const std::string outside = v4 ? std::string(kOutside) : kOutside6;
      const SocketAddress tcpTo = addressOf(outside, 443);
      UniqueFd tcp = probeSocket(lab, family, SOCK_STREAM | SOCK_NONBLOCK, 0, source);
      (void)::connect(tcp.get(), tcpTo.get(), tcpTo.length);
      open.push_back(std::move(tcp));
      const std::string query = dnsQuery();
      const std::pair<std::string, uint16_t> datagrams[] = {
          {outside, 4500},
          {v4 ? std::string(kResolver) : std::string(kResolver6), 53},
          {v4 ? std::string(kLinkResolver) : kLinkResolver6, 53}};
      for (const auto& [address, port] : datagrams) {
        const SocketAddress to = addressOf(address, port);
        UniqueFd udp = probeSocket(lab, family, SOCK_DGRAM, 0, source);
        (void)::sendto(udp.get(), query.data(), query.size(), 0, to.get(), to.length);
        open.push_back(std::move(udp));
      }
      UniqueFd icmp =
          probeSocket(lab, family, SOCK_RAW, v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}, source);
      unsigned char echo[16] = {
          static_cast<unsigned char>(v4 ? int{ICMP_ECHO} : int{ICMP6_ECHO_REQUEST}),
          0,
          0,
          0,
          0x4b,
          0x42,
          0,
          1};
      if (v4) {
        const uint16_t sum = checksum(echo, sizeof echo);
        echo[2] = static_cast<unsigned char>(sum >> 8);
        echo[3] = static_cast<unsigned char>(sum & 0xff);
      }
      const SocketAddress to = addressOf(outside, 0);
      (void)::sendto(icmp.get(), echo, sizeof echo, 0, to.get(), to.length);
      open.push_back(std::move(icmp));
    }
  }
  // What a probe makes the kernel send (a SYN, its first retransmission) is on the wire by now.
  std::this_thread::sleep_for(400ms);
}

// Routes more specific than the default, over the link, in the client's main table.
class SpecificRoutes {
 public:
  explicit SpecificRoutes(const Lab& lab) : lab_(lab) {
    for (const char* net : {"0.0.0.0/1", "128.0.0.0/1"}) {
      lab_.client().ip({"route", "add", net, "via", std::string(kExits[0].address)});
    }
    for (const char* net : {"::/1", "8000::/1"}) {
      lab_.client().ip({"-6", "route", "add", net, "via", std::string(kRouterAddress6)});
    }
  }
  ~SpecificRoutes() {
    try {
      for (const char* net : {"0.0.0.0/1", "128.0.0.0/1"}) lab_.client().ip({"route", "del", net});
      for (const char* net : {"::/1", "8000::/1"}) lab_.client().ip({"-6", "route", "del", net});
    } catch (const LabError&) {
      // The lab goes with the test; its namespace takes the routes with it.
    }
  }
  SpecificRoutes(const SpecificRoutes&) = delete;
  SpecificRoutes& operator=(const SpecificRoutes&) = delete;

 private:
  const Lab& lab_;
};

// A TCP connection to the LAN host (the exit namespace's first address; the exit core listens
// there) within 5 s.
bool lanHostReachable(const Lab& lab) {
  const SocketAddress to = addressOf(std::string(kExits[0].address), kExits[0].port);
  UniqueFd tcp = lab.client().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  if (::connect(tcp.get(), to.get(), to.length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{tcp.get(), POLLOUT, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(tcp.get(), SOL_SOCKET, SO_ERROR, &error, &length);
  return error == 0;
}

// A start request sent by a child process that ends right after the answer: the app gone while
// its tunnel runs. Only system calls between fork and _exit.
bool startFromAClientThatGoes(const TunnelSession& session, const std::string& rootSocket) {
  const std::string line =
      Json{{"op", "start"}, {"config_path", session.profilePath()}, {"selected", kExits[0].tag}}
          .dump() +
      "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, rootSocket.c_str(), sizeof address.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(2);
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    char answer[512];
    const ssize_t n = ::read(fd, answer, sizeof answer);
    static const char ok[] = "{\"ok\":true";
    ::_exit(n > 10 && std::memcmp(answer, ok, sizeof ok - 1) == 0 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TunnelFamily {
  const char* name;
  std::vector<std::string> addresses;  // the TUN inbound's, as the app builds them
};

class LabTest : public LabFixture {
 protected:
  // The probes of one state, as they are and with the specific routes; `protectedState` says
  // whether the user is to be protected in it.
  void check(const Lab& lab, const TunnelSession& session, const std::string& state,
             bool protectedState) {
    for (bool specific : {false, true}) {
      std::optional<SpecificRoutes> routes;
      if (specific) routes.emplace(lab);
      Capture capture(lab, {}, linkNetworks());
      sendProbes(lab);
      if (!protectedState) {
        // The first packet to a neighbour waits for its address to be resolved.
        (void)waitUntil([&] { return capture.saw(kOutside) && capture.saw(kOutside6); }, 5s);
      }
      capture.stop();
      const std::string where = state + (specific ? ", with routes more specific" : "");
      if (protectedState) {
        EXPECT_EQ(capture.leaks(), "") << where << ": packets left outside the tunnel\n"
                                       << session.logs();
      } else {
        for (const std::string& outside : {std::string(kOutside), kOutside6}) {
          EXPECT_TRUE(capture.saw(outside))
              << where << ": the probes to " << outside << " were not seen leaving";
        }
        EXPECT_NE(capture.leaks().find("to " + std::string(kLinkResolver)), std::string::npos)
            << where << ": DNS to the link's resolver was not seen\n"
            << capture.leaks();
      }
    }
    EXPECT_TRUE(lanHostReachable(lab)) << state << ": the LAN host cannot be reached";
  }
};

class BlockLab : public LabTest, public ::testing::WithParamInterface<TunnelFamily> {};

TEST_P(BlockLab, NothingLeavesInAnyStateTheUserDidNotChoose) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  TunnelSession session(lab, core);
  setTunOption(session, "address", GetParam().addresses);
  const std::string tag(kExits[0].tag);

  check(lab, session, "before the first start", false);
  EXPECT_FALSE(session.status().blocking);

  DaemonAnswer started = session.start(tag);
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  check(lab, session, "connecting", true);
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  EXPECT_TRUE(session.status().blocking);
  check(lab, session, "connected", true);

  const ControlApi api(lab.client(), session.secret());
  HttpResult put = api.put("/proxies/karvo", Json({{"name", kExits[1].tag}}).dump());
  ASSERT_EQ(put.status / 100, 2) << put.status << " " << put.body << put.error;
  ASSERT_TRUE(carriedBy(lab, kExits[1]));
  check(lab, session, "after a switch of exit", true);

  ASSERT_TRUE(session.stop("keep").ok);
  EXPECT_TRUE(session.status().blocking);
  check(lab, session, "in a restart's gap", true);
  ASSERT_TRUE(session.start(tag).ok) << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();

  // The core dies: nothing stops it, nothing tells the daemon first.
  const DaemonAnswer running = session.status();
  ASSERT_TRUE(running.running);
  ASSERT_EQ(::kill(static_cast<pid_t>(running.pid), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !session.status().running; }, 10s));
  EXPECT_TRUE(session.status().blocking);
  check(lab, session, "with the core killed", true);

  ASSERT_TRUE(session.start(tag).ok) << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  session.killDaemon();
  check(lab, session, "with the daemon killed", true);
  session.restartDaemon();
  const DaemonAnswer restarted = session.status();
  EXPECT_FALSE(restarted.running) << "the orphaned core was not stopped";
  EXPECT_TRUE(restarted.blocking) << session.logs();
  check(lab, session, "with the daemon started again", true);

  ASSERT_TRUE(
      startFromAClientThatGoes(session, lab.workDir() + "/helper-root/run/ostrel-helper.sock"))
      << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  check(lab, session, "with the client gone", true);

  ASSERT_TRUE(session.stop().ok);
  EXPECT_FALSE(session.status().blocking);
  check(lab, session, "after the user's stop", false);
}

INSTANTIATE_TEST_SUITE_P(
    Families, BlockLab,
    ::testing::Values(TunnelFamily{"IPv4Tunnel", {"172.19.0.1/30"}},
                      // What the app builds on an IPv6-only network with NAT64.
                      TunnelFamily{"DualStackTunnel", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- attacks from the link on the tunnel's address ------------------------------------------

// Whether a packet that `matches` arrives on `fd` within 2 s.
bool receivedWithin(int fd, const std::function<bool(const unsigned char*, size_t)>& matches) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    unsigned char packet[1500];
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    if (n > 0 && matches(packet, static_cast<size_t>(n))) return true;
  }
  return false;
}

// A TCP SYN/ACK from the exit namespace's first address to the tunnel's address over the link;
// whether a reset comes back within 2 s.
bool synAckDrawsAReset(const Lab& lab) {
  UniqueFd raw = lab.exit().socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  unsigned char segment[20] = {};
  segment[0] = 0xbe;  // source port 48879
  segment[1] = 0xef;
  segment[2] = 0x01;  // destination port 443
  segment[3] = 0xbb;
  segment[7] = 1;                 // sequence
  segment[11] = 1;                // acknowledgement
  segment[12] = 5 << 4;           // header length
  segment[13] = TH_SYN | TH_ACK;  // flags
  segment[14] = 0xff;             // window
  // The checksum over the pseudo-header (source, destination, protocol, length) and the segment.
  unsigned char pseudo[12 + sizeof segment] = {};
  ::inet_pton(AF_INET, std::string(kExits[0].address).c_str(), pseudo);
  ::inet_pton(AF_INET, kTunnelAddress, pseudo + 4);
  pseudo[9] = IPPROTO_TCP;
  pseudo[11] = sizeof segment;
  std::memcpy(pseudo + 12, segment, sizeof segment);
  const uint16_t sum = checksum(pseudo, sizeof pseudo);
  segment[16] = static_cast<unsigned char>(sum >> 8);
  segment[17] = static_cast<unsigned char>(sum & 0xff);
  const SocketAddress to = addressOf(kTunnelAddress, 0);
  if (::sendto(raw.get(), segment, sizeof segment, 0, to.get(), to.length) < 0) {
    throw LabError(std::string("send the SYN/ACK: ") + std::strerror(errno));
  }
  return receivedWithin(raw.get(), [](const unsigned char* packet, size_t n) {
    if (n < 40) return false;
    const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
    char from[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, packet + 12, from, sizeof from);
    return std::string(from) == kTunnelAddress && n >= header + 14 &&
           (packet[header + 13] & TH_RST) != 0;
  });
}

// An ARP request for the tunnel's address, broadcast on the link from the exit namespace;
// whether anyone answers within 2 s.
bool arpRequestAnswered(const Lab& lab) {
  UniqueFd packet = lab.exit().socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP));
  ifreq request{};
  std::strncpy(request.ifr_name, std::string(kLinkName).c_str(), IFNAMSIZ - 1);
  if (::ioctl(packet.get(), SIOCGIFINDEX, &request) != 0) throw LabError("SIOCGIFINDEX");
  const int index = request.ifr_ifindex;
  if (::ioctl(packet.get(), SIOCGIFHWADDR, &request) != 0) throw LabError("SIOCGIFHWADDR");
  unsigned char mac[6];
  std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  unsigned char frame[42] = {};
  std::memset(frame, 0xff, 6);
  std::memcpy(frame + 6, mac, 6);
  frame[12] = 0x08;  // ARP
  frame[13] = 0x06;
  const unsigned char arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};  // Ethernet, IPv4, request
  std::memcpy(frame + 14, arp, sizeof arp);
  std::memcpy(frame + 22, mac, 6);
  ::inet_pton(AF_INET, std::string(kExits[0].address).c_str(), frame + 28);
  ::inet_pton(AF_INET, kTunnelAddress, frame + 38);
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_ifindex = index;
  where.sll_halen = 6;
  std::memset(where.sll_addr, 0xff, 6);
  if (::sendto(packet.get(), frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&where),
               sizeof where) < 0) {
    throw LabError(std::string("send the ARP request: ") + std::strerror(errno));
  }
  return receivedWithin(packet.get(), [](const unsigned char* in, size_t n) {
    if (n < 42 || in[20] != 0 || in[21] != 2) return false;  // a reply
    char sender[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, in + 28, sender, sizeof sender);
    return std::string(sender) == kTunnelAddress;
  });
}

struct AttackCase {
  const char* name;
  const char* block;
  bool answered;
};

class LinkAttacks : public LabTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(LinkAttacks, TheTunnelsAddressAnswersNothingOnTheLinkWhileBlocked) {
  NETLAB_REQUIRE_REAL_CORE(core);
  const AttackCase& c = GetParam();
  Lab lab(core);
  TunnelSession session(lab, core);
  ASSERT_TRUE(session.start(std::string(kExits[0].tag), c.block).ok) << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  // The attacker on the link knows (or guesses) the tunnel's address and routes it to the client.
  lab.exit().ip(
      {"route", "add", std::string(kTunnelAddress) + "/32", "via", std::string(kClientAddress)});
  EXPECT_EQ(arpRequestAnswered(lab), c.answered) << "ARP";
  EXPECT_EQ(synAckDrawsAReset(lab), c.answered) << "SYN/ACK";
}

INSTANTIATE_TEST_SUITE_P(Block, LinkAttacks,
                         ::testing::Values(AttackCase{"Off", "off", true},
                                           AttackCase{"On", "on", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netlab
