// Looking up the owner of a loopback connection's far end in the kernel's TCP socket tables.
#include "net/loopback_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace karvo {
namespace {

// TCP_TIME_WAIT as the tables print it: the end is closed, and its row shows root as the owner.
constexpr std::string_view kTimeWait = "06";

std::optional<uint32_t> hexWord(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(v);
  }
  return value;
}

// "ADDRESS:PORT" as the kernel prints it: the address as 32-bit words, each the raw network-order
// word printed as a host-order number; the port as a host-order number. Gives the IPv4 address
// (network order) and the port, or none when it is something else (an IPv6 address that is not
// IPv4-mapped included).
std::optional<std::pair<uint32_t, uint16_t>> endpoint(std::string_view text, bool ipv6) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const std::optional<uint32_t> port = hexWord(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  if (!ipv6) {
    if (address.size() != 8) return std::nullopt;
    const std::optional<uint32_t> word = hexWord(address);
    if (!word) return std::nullopt;
    return std::pair{*word, static_cast<uint16_t>(*port)};
  }
  if (address.size() != 32) return std::nullopt;
  uint32_t words[4];
  for (size_t i = 0; i < 4; ++i) {
    const std::optional<uint32_t> word = hexWord(address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    words[i] = *word;
  }
  in6_addr mapped{};
  std::memcpy(&mapped, words, sizeof words);
  if (!IN6_IS_ADDR_V4MAPPED(&mapped)) return std::nullopt;
  return std::pair{words[3], static_cast<uint16_t>(*port)};
}

std::string readTable(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<sockaddr_in> inetName(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0) {
    return std::nullopt;
  }
  if (storage.ss_family != AF_INET) return std::nullopt;
  sockaddr_in out{};
  std::memcpy(&out, &storage, sizeof out);
  return out;
}

// One table (the text of /proc/net/tcp or /proc/net/tcp6) searched for the socket whose local
// end is peerAddress:peerPort and whose remote end is ownAddress:ownPort (IPv4 addresses in
// network byte order; tcp6 rows match in their IPv4-mapped form).
std::optional<uid_t> findPeerUid(const std::string& table, bool ipv6, uint32_t peerAddress,
                                 uint16_t peerPort, uint32_t ownAddress, uint16_t ownPort) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    const auto l = endpoint(local, ipv6);
    const auto r = endpoint(remote, ipv6);
    if (!l || !r || *l != std::pair{peerAddress, peerPort} || *r != std::pair{ownAddress, ownPort}) {
      continue;
    }
    // A closed end kept for TIME_WAIT shows root as its owner, whoever held it: it never counts.
    // An end the handshake has not finished yet (SYN_RECV) shows its listener's owner.
    if (state == kTimeWait) return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end != '\0') return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerUid(int fd) {
  const std::optional<sockaddr_in> own = inetName(fd, false);
  const std::optional<sockaddr_in> peer = inetName(fd, true);
  if (!own || !peer) return std::nullopt;
  const uint32_t peerAddress = peer->sin_addr.s_addr;
  const uint16_t peerPort = ntohs(peer->sin_port);
  const uint32_t ownAddress = own->sin_addr.s_addr;
  const uint16_t ownPort = ntohs(own->sin_port);
  // A listener bound to the IPv6 any address takes IPv4 connections too; its accepted ends are
  // listed in tcp6 under IPv4-mapped addresses. The far end's row can lag a moment behind our
  // connect (the last packet of the handshake is still on its way), so a missing row is looked
  // for again a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) ::usleep(2000);
    if (auto uid = findPeerUid(readTable("/proc/net/tcp"), false, peerAddress, peerPort,
                               ownAddress, ownPort)) {
      return uid;
    }
    if (auto uid = findPeerUid(readTable("/proc/net/tcp6"), true, peerAddress, peerPort,
                               ownAddress, ownPort)) {
      return uid;
    }
  }
  return std::nullopt;
}

std::optional<std::string> untrustedLoopbackPeer(int fd) {
  const std::optional<sockaddr_in> peer = inetName(fd, true);
  const std::string where =
      peer ? "port " + std::to_string(ntohs(peer->sin_port)) : std::string("the control port");
  const std::optional<uid_t> uid = loopbackPeerUid(fd);
  if (!uid) {
    return "cannot tell which user holds " + where + " on 127.0.0.1; the secret was not sent";
  }
  if (*uid == 0 || *uid == ::geteuid()) return std::nullopt;
  return where + " on 127.0.0.1 is held by user " + std::to_string(*uid) +
         ", not by the core; the secret was not sent";
}

}  // namespace karvo
