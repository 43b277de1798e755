// The one place that decides the answer to a request line: decodes it, checks the client for the
// privileged operations and drives the runner.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "connection.h"
#include "error.h"
#include "peer.h"
#include "protocol.h"
#include "refusal_log.h"
#include "runner.h"

namespace ostrel {

// What the service needs from client admission; the daemon passes the steps of client_check.h,
// tests may pass their own.
struct Admission {
  // When the connection is accepted, on the service's loop: what the kernel tells about the peer
  // at once (its uid counts against the per-user cap). Must not wait.
  std::function<Result<Peer>(int connectionFd)> peerIdentity;
  // Before the connection's first privileged request, on the loop: what else only the socket can
  // tell about the peer. Must not wait. Empty when peerIdentity gives it all.
  std::function<void(int connectionFd, Peer& peer)> pinPeer;
  // Then, on a worker: what may wait (/proc, the user database). Kept for the connection's life.
  // Empty when peerIdentity gives the whole peer.
  std::function<MaybeError(Peer& peer)> completePeer;
  // None when the peer may make privileged requests; the error text goes only to the log.
  std::function<MaybeError(const Peer& peer)> verifyClient;
};

// Decodes and executes one request line (without its line end). Privileged requests are refused
// when the client check fails or when the line was not written by the process that connected
// (the one the client check judges). Refusal lines go through `refusals` when given.
Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer, const LineSource& source = {}, RefusalLog* refusals = nullptr);
// The same for a line already decoded (nothing: a bad request).
Response dispatch(const std::optional<Request>& decoded, Runner& runner,
                  const Admission& admission, const Peer& peer, const LineSource& source = {},
                  RefusalLog* refusals = nullptr);

// Whether dispatch() may block on the decoded line: the privileged operations check the client
// and wait for the runner, and while a start is in progress every request waits for it (the
// runner's state is read under its lock). Every other line is answered at once.
[[nodiscard]] bool mayBlock(const std::optional<Request>& decoded, Runner& runner);
// Whether the decoded line is a privileged request (it needs the whole peer).
[[nodiscard]] bool isPrivileged(const std::optional<Request>& decoded);

}  // namespace ostrel
