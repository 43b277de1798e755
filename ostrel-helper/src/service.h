// The request service on the daemon's socket: accepts connections, serves each on a thread of its
// own, and answers request lines one by one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "peer.h"
#include "protocol.h"
#include "runner.h"

namespace ostrel {

// What the service needs from client admission; the daemon passes peerIdentity and
// ClientVerifier::verifyClient, tests may pass their own.
struct Admission {
  std::function<Result<Peer>(int connectionFd)> peerIdentity;
  // None when the peer may make privileged requests; the error text goes only to the log.
  std::function<MaybeError(const Peer& peer)> verifyClient;
};

// Longest request line in bytes, line feed included.
inline constexpr size_t kMaxLineWithFeed = 65536;
inline constexpr size_t kInitialReadBuffer = 4096;

// Decodes and executes one request line (without its line end).
Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer);

// Serves one connection until the peer closes it, a read or write fails or a line is too long;
// closes `fd` on every way out.
void handle(int fd, Runner& runner, const Admission& admission);

// Accepts connections on `listenFd` forever, each served by handle() on a thread of its own.
// Returns only when accepting fails for good. Shortages of descriptors or memory are waited out
// rather than ending the daemon (and with it the running core).
Error serve(int listenFd, Runner& runner, const Admission& admission);

}  // namespace ostrel
