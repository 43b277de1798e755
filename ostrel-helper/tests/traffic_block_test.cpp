// The block of traffic outside the tunnel: what it takes from an admitted configuration, the
// rules it makes, and the rules at work in a network namespace of this test's own (one end of a
// veth pair with an address and a default route): datagrams are refused unless they go to the
// link's own network (DNS excepted) or come from a process in the core's control group; the record
// brings the block back after a restart, and only the user's stop or a removed record takes it
// down.
#include "traffic_block.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper_support.h"
#include "nft.h"

namespace ostrel {
namespace {

using namespace ostrel::testing;

struct SideCase {
  const char* name;
  const char* config;
  std::vector<std::string> interfaces;
  std::vector<std::string> addresses;
  const char* error;  // nullptr when the configuration is taken
};

class TunnelSideTable : public ::testing::TestWithParam<SideCase> {};

TEST_P(TunnelSideTable, ReadsTheTunnelsNameAndAddresses) {
  const SideCase& c = GetParam();
  Result<TunnelSide> side = tunnelSideOf(c.config);
  if (c.error != nullptr) {
    ASSERT_FALSE(side);
    EXPECT_EQ(side.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(side) << side.error().message();
  EXPECT_EQ(side.value().interfaces, c.interfaces);
  EXPECT_EQ(side.value().addresses, c.addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelSideTable,
    ::testing::Values(
        SideCase{
            "AppProfile",
            R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fdfe:dcba:9876:0::1/126"]}]})",
            {"tun*"},
            {"172.19.0.1", "fdfe:dcba:9876::1"},
            nullptr},
        SideCase{
            "NamedWithOneAddress",
            R"({"inbounds":[{"type":"tun","interface_name":"karvo0","address":"10.7.0.1/24"}]})",
            {"karvo0"},
            {"10.7.0.1"},
            nullptr},
        SideCase{"NameUnderCaseFolding",
                 R"({"Inbounds":[{"type":"tun","INTERFACE_NAME":"karvo0"}]})",
                 {"karvo0"},
                 {},
                 nullptr},
        SideCase{"NoInbounds", R"({"log":{}})", {}, {}, nullptr},
        SideCase{"TwoNames",
                 R"({"inbounds":[{"type":"tun","interface_name":"a0","Interface_Name":"b0"}]})",
                 {},
                 {},
                 "two members name interface_name"},
        SideCase{"Loopback",
                 R"({"inbounds":[{"type":"tun","interface_name":"lo"}]})",
                 {},
                 {},
                 "the tunnel's interface name \"lo\" cannot be used"},
        SideCase{"RuleSyntaxInTheName",
                 R"({"inbounds":[{"type":"tun","interface_name":"t\" accept"}]})",
                 {},
                 {},
                 "the tunnel's interface name \"t\\\" accept\" cannot be used"},
        SideCase{"TooLong",
                 R"({"inbounds":[{"type":"tun","interface_name":"abcdefghijklmnop"}]})",
                 {},
                 {},
                 "the tunnel's interface name \"abcdefghijklmnop\" cannot be used"},
        SideCase{"NotAnObject", "[1]", {}, {}, "config is not an object"}),
    [](const auto& info) { return std::string(info.param.name); });

NetPrefix prefix(int family, const std::string& address, int bits) {
  NetPrefix p;
  p.family = family;
  p.bits = bits;
  EXPECT_EQ(::inet_pton(family, address.c_str(), p.bytes.data()), 1) << address;
  return p;
}

TEST(BlockScript, NamesTheTunnelTheCoresGroupAndTheLinkOnce) {
  BlockPlan plan;
  plan.tunnel.interfaces = {"karvo0"};
  plan.tunnel.addresses = {"172.19.0.1", "fdfe:dcba:9876::1"};
  plan.core.nftPath = "unified/system.slice/x.service/ostrel-core";
  plan.core.level = 3;
  // A network inside another, and one inside a range the block always lets through: nftables
  // refuses overlapping elements, so each must be left out.
  plan.lan = {prefix(AF_INET, "192.0.2.0", 24), prefix(AF_INET, "192.0.2.128", 25),
              prefix(AF_INET, "169.254.7.0", 24), prefix(AF_INET6, "2001:db8:1::", 64)};
  const std::string script = blockScript(plan);
  for (const char* line :
       {"oifname { \"karvo0\" } accept",
        "socket cgroupv2 level 3 \"unified/system.slice/x.service/ostrel-core\" accept",
        "ip daddr { 169.254.0.0/16, 224.0.0.0/24, 192.0.2.0/24, 255.255.255.255/32 } accept",
        "ip6 daddr { fe80::/10, ff02::/16, 2001:db8:1::/64 } accept",
        "iifname != { \"karvo0\" } ip daddr { 172.19.0.1 } drop",
        "iifname != { \"karvo0\" } ip6 daddr { fdfe:dcba:9876::1 } drop",
        "arp operation request arp daddr ip { 172.19.0.1 } drop",
        "meta l4proto { tcp, udp } th dport 53 drop"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;
  }
  EXPECT_EQ(script.find("192.0.2.128"), std::string::npos) << script;

  // Without an IPv4 address of the tunnel there is nothing for ARP to keep quiet about.
  plan.tunnel.addresses = {};
  EXPECT_EQ(blockScript(plan).find("arp operation"), std::string::npos);
}

// --- the rules at work ---------------------------------------------------------------------

constexpr const char* kOutside = "203.0.113.80";
constexpr const char* kOnTheLink = "192.0.2.77";

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// 0 when a datagram to `address`:`port` was sent, else the errno (EPERM: a rule dropped it).
int sendDatagram(const char* address, uint16_t port, const char* device = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (device != nullptr) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                       static_cast<socklen_t>(std::strlen(device)));
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const ssize_t n = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The same from a child process that first joins the group whose procs file is `procs`.
int sendFromGroup(const std::string& procs, const char* address, uint16_t port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(procs) << "0";
    ::_exit(sendDatagram(address, port));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BlockAtWork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Everything of this program from here on runs in a network namespace of its own.
    if (::geteuid() != 0) return;
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    run("ip link set lo up");
    run("ip link add d0 type veth peer name d1");
    run("ip addr add 192.0.2.1/24 dev d0");
    run("ip link set d1 up");
    run("ip link set d0 up");
    run("ip route add default via 192.0.2.254 dev d0");
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    if (MaybeError e = runNftScript(unblockScript())) GTEST_SKIP() << e->message();
    record_ = dir_.path() + "/ostrel-helper.block";
    group_ = "ostrel-core-test-" + std::to_string(::getpid());
  }
  void TearDown() override {
    (void)runNftScript(unblockScript());
    removeCoreCgroup(group_);
  }
  TrafficBlock::Options options() const { return {record_, group_, true}; }

  TempDir dir_;
  std::string record_;
  std::string group_;
};

TEST_F(BlockAtWork, LetsOutOnlyTheLinkAndTheCoresGroupUntilTheUsersStop) {
  ASSERT_EQ(sendDatagram(kOutside, 4500), 0) << "no route in the test's namespace";
  TrafficBlock block(options());
  ASSERT_FALSE(block.hold({{"tun*"}, {"172.19.0.1"}}));
  EXPECT_TRUE(block.holding());
  const std::string procs = block.coreProcsFile();
  ASSERT_FALSE(procs.empty());

  struct Case {
    const char* what;
    int got;
    int expected;
  };
  const Case cases[] = {
      {"outside", sendDatagram(kOutside, 4500), EPERM},
      {"outside, bound to the link", sendDatagram(kOutside, 4500, "d0"), EPERM},
      {"the link's network", sendDatagram(kOnTheLink, 4500), 0},
      {"a resolver on the link", sendDatagram(kOnTheLink, 53), EPERM},
      {"DHCP", sendDatagram("255.255.255.255", 67), EACCES},  // broadcast needs SO_BROADCAST
      {"the core's group, outside", sendFromGroup(procs, kOutside, 4500), 0},
      {"the core's group, a resolver", sendFromGroup(procs, kOutside, 53), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // The user's stop.
  ASSERT_FALSE(block.release());
  EXPECT_FALSE(block.holding());
  EXPECT_EQ(sendDatagram(kOutside, 4500), 0);
  EXPECT_TRUE(block.coreProcsFile().empty());
}

TEST_F(BlockAtWork, ARecordedBlockComesBackAfterARestartAndGoesWithTheRecord) {
  {
    TrafficBlock first(options());
    ASSERT_FALSE(first.hold({{"tun*"}, {}}));
    first.leave();  // a restart: the record stays, and so does the block
  }
  EXPECT_EQ(sendDatagram(kOutside, 4500), EPERM);
  // Something flushed the tables meanwhile; the next daemon sets the block up again.
  ASSERT_FALSE(runNftScript(unblockScript()));
  ASSERT_EQ(sendDatagram(kOutside, 4500), 0);
  TrafficBlock second(options());
  EXPECT_NE(second.restore(), "");
  EXPECT_TRUE(second.holding());
  EXPECT_EQ(sendDatagram(kOutside, 4500), EPERM);

  // The package's removal deletes the record before it stops the daemon.
  ASSERT_EQ(::unlink(record_.c_str()), 0);
  second.leave();
  EXPECT_EQ(sendDatagram(kOutside, 4500), 0);
  TrafficBlock third(options());
  EXPECT_EQ(third.restore(), "");
  EXPECT_FALSE(third.holding());
}

TEST_F(BlockAtWork, RefusesToNameTheLinkAsTheTunnelAndKeepsWhatWasThere) {
  TrafficBlock block(options());
  MaybeError e = block.hold({{"d0"}, {}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "interface d0 is not a tunnel");
  EXPECT_FALSE(block.holding());
  EXPECT_EQ(sendDatagram(kOutside, 4500), 0);
}

TEST_F(BlockAtWork, ADisabledBlockDoesNothing) {
  TrafficBlock block({record_, group_, false});
  ASSERT_FALSE(block.hold({{"tun*"}, {}}));
  EXPECT_FALSE(block.holding());
  EXPECT_EQ(sendDatagram(kOutside, 4500), 0);
}

}  // namespace
}  // namespace ostrel
