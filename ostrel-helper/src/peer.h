// Who is on the other end of a daemon connection, read once when the connection is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// Eight 32-bit words. On Linux: word 1 euid, 2 egid, 3 ruid, 4 rgid, 5 pid, 7 the process start
// time in clock ticks since boot (so that a reused pid does not match); the others are zero.
using AuditToken = std::array<uint32_t, 8>;

struct Peer {
  std::string home;  // home directory of the peer's user; empty when unknown
  uint32_t uid = 0;  // user id of the peer; 0 when unknown
  // The peer's group and supplementary groups when it connected: the daemon opens the peer's
  // files with these rights and no others.
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::optional<AuditToken> token;  // absent when the peer could not be identified
};

}  // namespace ostrel
