// The one place that decides the answer to a request line: decodes it, checks the client for the
// privileged operations and drives the runner.
#pragma once

#include <functional>
#include <string_view>

#include "connection.h"
#include "error.h"
#include "peer.h"
#include "protocol.h"
#include "refusal_log.h"
#include "runner.h"

namespace ostrel {

// What the service needs from client admission; the daemon passes peerIdentity and
// ClientVerifier::verifyClient, tests may pass their own.
struct Admission {
  // Read once when the connection is accepted, on the service's loop: must not wait.
  std::function<Result<Peer>(int connectionFd)> peerIdentity;
  // What peerIdentity leaves out because it may wait (the user database): done on a worker before
  // the connection's first privileged request. Empty when peerIdentity gives the whole peer.
  std::function<MaybeError(Peer& peer)> completePeer;
  // None when the peer may make privileged requests; the error text goes only to the log.
  std::function<MaybeError(const Peer& peer)> verifyClient;
};

// Decodes and executes one request line (without its line end). Privileged requests are refused
// when the client check fails or when the line was not written by the process that connected
// (the one the client check judges). Refusal lines go through `refusals` when given.
Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer, const LineSource& source = {}, RefusalLog* refusals = nullptr);

// Whether dispatch() may block on `line`: the privileged operations check the client and wait
// for the runner, and while a start is in progress every request waits for it (the runner's
// state is read under its lock). Every other line is answered at once.
[[nodiscard]] bool mayBlock(std::string_view line, Runner& runner);

}  // namespace ostrel
