// No traffic around the tunnel: a packet capture (an AF_PACKET socket on the client side of the
// veth pair) watches every packet leaving the client namespace while a tunnel runs, through an
// exit switch and a restart of the tunnel (stop and start), while the namespace sends TCP, UDP,
// DNS and ICMP to addresses outside the lab. Every outgoing IP packet must go to an exit
// server's address, or, with direct ranges on, into a direct range. The same capture run on a
// profile whose TUN inbound has strict routing off must see a leak: the proof that it can.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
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

// An IPv4 prefix as network and mask, host order.
struct Prefix4 {
  uint32_t network = 0;
  uint32_t mask = 0;
};

std::vector<Prefix4> directRanges() {
  std::vector<Prefix4> out;
  for (std::string_view text : karvo::ruDirectPrefixes()) {
    const size_t slash = text.find('/');
    in_addr a{};
    const std::string address(text.substr(0, slash));
    if (slash == std::string_view::npos || ::inet_pton(AF_INET, address.c_str(), &a) != 1) {
      continue;  // IPv6: the lab has no IPv6 route out
    }
    const int bits = std::stoi(std::string(text.substr(slash + 1)));
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    out.push_back({ntohl(a.s_addr) & mask, mask});
  }
  return out;
}

bool inRanges(const std::vector<Prefix4>& ranges, uint32_t address) {
  for (const Prefix4& p : ranges) {
    if ((address & p.mask) == p.network) return true;
  }
  return false;
}

// Captures the packets the client namespace sends on the lab link, from construction until
// stop(); records every IP destination that is not allowed.
class Capture {
 public:
  Capture(const Lab& lab, std::vector<Prefix4> allowedRanges)
      : fd_(lab.client().socket(AF_PACKET, SOCK_RAW, 0)), ranges_(std::move(allowedRanges)) {
    for (const LabExit& e : kExits) {
      in_addr a{};
      ::inet_pton(AF_INET, std::string(e.address).c_str(), &a);
      exits_.insert(ntohl(a.s_addr));
    }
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
  [[nodiscard]] std::vector<std::string> leaks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return leaks_;
  }
  [[nodiscard]] size_t packets() const { return packets_; }
  // Whether a packet to `address` (dotted text) left the namespace.
  [[nodiscard]] bool saw(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.count(address) != 0;
  }

 private:
  void read() {
    std::vector<unsigned char> frame(65536);
    while (!stopping_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), frame.data(), frame.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < ETH_HLEN || from.sll_pkttype != PACKET_OUTGOING) continue;
      ++packets_;
      const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
      const unsigned char* ip = frame.data() + ETH_HLEN;
      const size_t ipLength = static_cast<size_t>(n) - ETH_HLEN;
      char text[INET6_ADDRSTRLEN] = {};
      if (type == ETH_P_IP && ipLength >= 20) {
        uint32_t dst = 0;
        std::memcpy(&dst, ip + 16, 4);
        ::inet_ntop(AF_INET, &dst, text, sizeof text);
        const bool allowed = exits_.count(ntohl(dst)) != 0 || inRanges(ranges_, ntohl(dst));
        note(text, allowed, "ipv4 protocol " + std::to_string(ip[9]) + " to ");
      } else if (type == ETH_P_IPV6 && ipLength >= 40) {
        ::inet_ntop(AF_INET6, ip + 24, text, sizeof text);
        // Link-local and multicast neighbour traffic stays on the link.
        const bool linkScope = ip[24] == 0xff || (ip[24] == 0xfe && (ip[25] & 0xc0) == 0x80);
        note(text, linkScope, "ipv6 next header " + std::to_string(ip[6]) + " to ");
      }
      // ARP asks for a neighbour on the link; it carries nothing of the user's.
    }
  }
  void note(const std::string& address, bool allowed, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.insert(address);
    if (!allowed && leaks_.size() < 20) leaks_.push_back(what + address);
  }

  UniqueFd fd_;
  std::vector<Prefix4> ranges_;
  std::set<uint32_t> exits_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> packets_{0};
  mutable std::mutex mu_;
  std::vector<std::string> leaks_;
  std::set<std::string> seen_;
};

sockaddr_in addressOf(const std::string& text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
  return a;
}

// Addresses outside the lab, reached only by the namespace's default route.
constexpr const char* kOutside = "203.0.113.80";
constexpr const char* kResolver = "203.0.113.53";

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

// One round of the traffic a user's programs make: a TCP connection attempt and UDP to an
// outside address, a DNS query to an outside resolver, an ICMP echo, HTTP to the target through
// whatever route the namespace has, and a connection attempt into a direct range.
void sendTraffic(const Lab& lab, const std::string& directAddress) {
  {
    UniqueFd tcp = lab.client().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    sockaddr_in to = addressOf(kOutside, 443);
    (void)::connect(tcp.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    UniqueFd direct = lab.client().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    sockaddr_in toDirect = addressOf(directAddress, 443);
    (void)::connect(direct.get(), reinterpret_cast<sockaddr*>(&toDirect), sizeof toDirect);
    UniqueFd udp = lab.client().socket(AF_INET, SOCK_DGRAM);
    const std::string query = dnsQuery();
    sockaddr_in resolver = addressOf(kResolver, 53);
    (void)::sendto(udp.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&resolver),
                   sizeof resolver);
    sockaddr_in other = addressOf(kOutside, 4500);
    (void)::sendto(udp.get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&other), sizeof other);
    UniqueFd icmp = lab.client().socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned char echo[16] = {ICMP_ECHO, 0, 0, 0, 0x4b, 0x41, 0, 1};
    const uint16_t sum = checksum(echo, sizeof echo);
    echo[2] = static_cast<unsigned char>(sum >> 8);
    echo[3] = static_cast<unsigned char>(sum & 0xff);
    for (const char* target : {kOutside, std::string(kTargetAddress).c_str()}) {
      sockaddr_in to4 = addressOf(target, 0);
      (void)::sendto(icmp.get(), echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to4),
                     sizeof to4);
    }
    // The sockets stay open a moment so that retransmissions are captured too.
    std::this_thread::sleep_for(300ms);
  }
  HttpRequest request;
  request.method = "GET";
  request.path = "/echo-peer";
  (void)httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 5s);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The target seen through exit `exit`: the tunnel carries traffic.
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
      10s);
}

// Rewrites one member of the TUN inbound in the session's profile.
void setTunOption(const TunnelSession& session, const std::string& name, bool on) {
  Json profile = Json::parse(std::ifstream(session.profilePath()));
  for (Json& inbound : profile.at("inbounds")) {
    if (inbound.value("type", std::string()) == "tun") inbound[name] = on;
  }
  std::ofstream(session.profilePath(), std::ios::trunc) << profile.dump();
}

std::string firstDirectAddress() {
  const std::vector<Prefix4> ranges = directRanges();
  if (ranges.empty()) return {};
  in_addr a{};
  a.s_addr = htonl(ranges.front().network | 1);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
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
  const std::string direct = firstDirectAddress();
  ASSERT_FALSE(direct.empty());
  const ControlApi api(lab.client(), session.secret());
  DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();

  auto capture = std::make_unique<Capture>(lab, directRanges());
  sendTraffic(lab, direct);
  HttpResult put = api.put("/proxies/karvo", Json({{"name", kExits[1].tag}}).dump());
  ASSERT_EQ(put.status / 100, 2) << put.status << " " << put.body << put.error;
  ASSERT_TRUE(carriedBy(lab, kExits[1]));
  sendTraffic(lab, direct);
  capture->stop();
  EXPECT_EQ(joined(capture->leaks()), "") << "packets left the client namespace outside the tunnel";
  EXPECT_TRUE(capture->saw(std::string(kExits[0].address)));
  EXPECT_TRUE(capture->saw(std::string(kExits[1].address)));
  EXPECT_TRUE(capture->saw(direct)) << "the direct range did not go around the tunnel";

  // A restart of the tunnel: stop and start (the gap between them is not a connected state;
  // nothing holds traffic back then), then the same checks on the new core.
  ASSERT_TRUE(session.stop().ok);
  ASSERT_TRUE(session.start(std::string(kExits[0].tag)).ok) << session.logs();
  ASSERT_TRUE(carriedBy(lab, kExits[0])) << session.logs();
  capture = std::make_unique<Capture>(lab, directRanges());
  sendTraffic(lab, direct);
  capture->stop();
  EXPECT_EQ(joined(capture->leaks()), "") << "after the restart";
  EXPECT_TRUE(capture->saw(std::string(kExits[0].address)));
  EXPECT_TRUE(capture->saw(direct));
}

// The capture is able to see a leak. Strict routing off is not enough to make one here: the
// core installs the same IPv4 rules with it on or off, so the tunnel without its routes stands
// in for the broken kill switch.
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
  sendTraffic(lab, firstDirectAddress());
  capture.stop();
  const std::string leaks = joined(capture.leaks());
  EXPECT_NE(leaks.find("to " + std::string(kOutside)), std::string::npos) << leaks;
  EXPECT_NE(leaks.find("to " + std::string(kTargetAddress)), std::string::npos) << leaks;
}

}  // namespace
}  // namespace netlab
