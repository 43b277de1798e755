// What the app's profile does to traffic in the real core: an address of the direct-range list
// leaves straight over the link while other addresses go through the exit, and a new connection
// whose first message is short and unrecognised is carried at once instead of being held while
// the core tries to make out its protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/profile_builder.h"
#include "engine/ru_direct.h"
#include "http_client.h"
#include "lab.h"
#include "lab_fixture.h"
#include "lab_topology.h"
#include "real_core.h"
#include "stream_server.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

using namespace std::chrono;

constexpr uint16_t kPeerPort = 8081;
constexpr uint16_t kEchoPort = 7007;

// The first host address of the first IPv4 prefix of the direct-range list.
std::string directRangeAddress() {
  const std::string_view prefix = karvo::ruDirectIpv4Prefixes().front();
  const std::string network(prefix.substr(0, prefix.find('/')));
  in_addr address{};
  if (::inet_pton(AF_INET, network.c_str(), &address) != 1) throw LabError("bad prefix");
  address.s_addr = htonl(ntohl(address.s_addr) + 1);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Sends `message` from the client namespace and reads the answer until the peer closes.
std::string exchange(const Lab& lab, const std::string& host, uint16_t port,
                     const std::string& message) {
  UniqueFd fd;
  try {
    fd = connectBlocking(lab.client(), host, port, 2s);
  } catch (const LabError& e) {
    return std::string("(") + e.what() + ")";
  }
  if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size())) {
    return "(send failed)";
  }
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// Milliseconds from the start of the connect until `message` has come back from the echo.
double echoMilliseconds(const Lab& lab, const std::string& message) {
  const auto t0 = steady_clock::now();
  UniqueFd fd = connectBlocking(lab.client(), std::string(kTargetAddress), kEchoPort, 5s);
  if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(message.size())) {
    ADD_FAILURE() << "send failed";
    return 1e9;
  }
  std::string back;
  char buffer[64];
  while (back.size() < message.size()) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    back.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(back, message);
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

class ProfileLabTest : public LabFixture {};

TEST_F(ProfileLabTest, DirectRangesLeaveDirectlyAndShortFirstMessagesAreCarriedAtOnce) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  // A host of the direct-range list in the exit namespace: reached over the link straight from
  // the client's address, or through an exit from the exit's address.
  const std::string listed = directRangeAddress();
  lab.exit().ip({"addr", "add", listed + "/32", "dev", "lo"});
  const StreamServer listedPeer(lab.exit(), listed, kPeerPort, StreamServer::Mode::Peer);
  const StreamServer targetPeer(lab.exit(), std::string(kTargetAddress), kPeerPort,
                                StreamServer::Mode::Peer);
  const StreamServer echo(lab.exit(), std::string(kTargetAddress), kEchoPort,
                          StreamServer::Mode::Echo);

  TunnelSession session(lab, core);
  const DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  // The routes may land a moment after the start: wait until the target is reached via exit A.
  std::string viaExit;
  for (const auto deadline = steady_clock::now() + 10s; steady_clock::now() < deadline;) {
    viaExit = exchange(lab, std::string(kTargetAddress), kPeerPort, "hello");
    if (viaExit == kExits[0].address) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(viaExit, kExits[0].address) << session.logs();

  EXPECT_EQ(exchange(lab, listed, kPeerPort, "hello"), kClientAddress)
      << listed << " of the direct-range list did not leave directly\n"
      << session.logs();
  // The ranges came as the daemon's compiled rule set, which the daemon made at its start.
  const std::string staged = karvo::ProfileBuilder::stagedRuleSetPath(session.root(), false);
  struct stat st {};
  ASSERT_EQ(::lstat(staged.c_str(), &st), 0) << staged;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream running(session.root() + "/var/lib/ostrel/configs/config.json");
  const nlohmann::json ruleSets = nlohmann::json::parse(running)["route"]["rule_set"];
  EXPECT_EQ(ruleSets, nlohmann::json::parse(
                          karvo::ProfileBuilder::stagedRuleSets(session.root(), false).dump()));

  // The core's sniff timeout is 300 ms; a connection carried at once takes a few milliseconds
  // here. The median of several keeps one slow scheduling moment from deciding.
  for (const std::string message : {"x", "PING\n"}) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) ms.push_back(echoMilliseconds(lab, message));
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 150.0)
        << "a new connection whose first message is " << message.size()
        << " bytes long was held; times (ms): "
        << ms.front() << " .. " << ms.back();
  }
  EXPECT_TRUE(session.stop().ok);
}

}  // namespace
}  // namespace netlab
