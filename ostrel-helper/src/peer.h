// Who is on the other end of a daemon connection. What the kernel recorded when the peer
// connected is read when the connection is accepted; what takes longer to read (the process's
// details in /proc, the user database) is read once, before the connection's first privileged
// request, about the very process that connected (see `pin`), and kept for the connection's life.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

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
  // The process that connected (SO_PEERCRED): which process may write privileged requests.
  uint32_t pid = 0;
  // A pidfd of that process, shared by the copies of the peer while its connection is open. As
  // long as it shows the process alive, /proc/PID is that process and no other that reused the
  // pid: the token is read and the client checked through it.
  std::shared_ptr<const UniqueFd> pin;
};

}  // namespace ostrel
