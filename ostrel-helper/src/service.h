// The request service on the daemon's socket: accepts connections, serves each on a thread of its
// own, and answers request lines one by one. Each user may hold a limited number of connections,
// and a connection that completes no line within the idle limit is closed: one user of the socket
// group must not be able to shut the others out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "peer.h"
#include "protocol.h"
#include "refusal_log.h"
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
// A connection starts with a small buffer (requests are a few hundred bytes) and gives a grown
// one back once the long line is answered: a thousand held connections then cost little memory.
inline constexpr size_t kInitialReadBuffer = 1024;

struct ServiceLimits {
  // Connections one user may hold open at once; further ones are closed as soon as accepted.
  size_t connectionsPerUid = 128;
  // How long a connection may go without completing a request line (from its accept or its last
  // answered line) before it is closed without an answer. Far longer than any real client needs.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
};

// Who wrote one request line. The kernel hands over the writer's credentials with the data
// (SCM_CREDENTIALS) and never joins bytes of different writers in one read, so each line is
// known to come from the connecting process or not.
struct LineSource {
  uint32_t uid = 0;  // the connection's user (from SO_PEERCRED), for the refusal log
  bool byConnectingProcess = true;
  uint32_t foreignWriter = 0;  // another writer of the line (its pid, 0 when it is not visible)
};

// Decodes and executes one request line (without its line end). Privileged requests are refused
// when the client check fails or when the line was not written by the process that connected
// (the one the client check judges). Refusal lines go through `refusals` when given.
Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer, const LineSource& source = {}, RefusalLog* refusals = nullptr);

// Serves one connection of user `uid` until the peer closes it, a read or write fails, a line is
// too long or the idle limit passes; closes `fd` on every way out. The socket must have
// SO_PASSCRED set (the listener's setting is inherited), else no line counts as written by the
// connecting process.
void handle(int fd, uint32_t uid, Runner& runner, const Admission& admission,
            const ServiceLimits& limits, RefusalLog& refusals);

// Accepts connections on `listenFd` forever, each served by handle() on a thread of its own.
// Returns only when accepting fails for good. Shortages of descriptors or memory are waited out
// rather than ending the daemon (and with it the running core).
Error serve(int listenFd, Runner& runner, const Admission& admission, const ServiceLimits& limits,
            RefusalLog& refusals);

}  // namespace ostrel
