// Who is on the other end of a daemon connection, and whether it is the installed KARVO app of a
// sufficient build. The Linux form: the peer's credentials come from SO_PEERCRED and /proc; the
// app is recognised by its executable (the build's trusted path, root-owned and not writable by
// anyone else) and the root-owned app info file beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "paths.h"
#include "peer.h"

namespace ostrel {

// The peer of the Unix-domain connection `connectionFd`: its effective uid, the home directory of
// that user, and the token words (euid, egid, ruid, rgid, pid, process start time).
// Errors: "not a unix connection", "peer socket: %w", "peer credentials: %w",
// "peer audit token: %w", "look up uid %d: %w".
Result<Peer> peerIdentity(int connectionFd);

// The same in the steps the request service takes, each only when it is needed:
// - connectedPeer, when the connection is accepted: what the kernel recorded when the peer
//   connected (uid, gid, pid; one call, never waits). Where the kernel cannot hand out the peer's
//   pidfd later (SO_PEERPIDFD, Linux 6.5) the process is pinned here, while its pid is fresh.
//   Fails only when the credentials cannot be read ("peer credentials: %w").
// - pinPeer, before the connection's first privileged request: pins the connecting process
//   (unless pinned already) and reads the groups it held when it connected. Never waits.
// - completePeer, on a worker: the token, read through the pin ("peer audit token: %w"), and
//   the home directory ("look up uid %d: %w"), which may wait on a directory service.
Result<Peer> connectedPeer(int connectionFd);
void pinPeer(int connectionFd, Peer& peer);
MaybeError completePeer(Peer& peer);
// The home directory alone.
MaybeError lookUpHome(Peer& peer);

// The token of a connection's peer; "socket descriptor %d out of range" or
// "LOCAL_PEERTOKEN unavailable".
Result<AuditToken> peerAuditToken(long long descriptor);

// The app identity a verification reads from the client.
struct ClientIdentity {
  uint32_t pid = 0;
  std::string team;
  std::string identifier;
  std::string build;

  // pid %d team %q identifier %q build %q
  [[nodiscard]] std::string text() const;
};

// The requirement the client must meet, built from the signing settings: R1 alone, or
// "(R1) or (R2) or (R3)" when the alternate team or the extra requirement is set.
std::string clientRequirement(std::string_view bundleIdentifier, std::string_view teamId,
                              std::string_view alternateTeamId, std::string_view extraRequirement);
std::string clientRequirement();  // from the build settings

// A bundle version as a non-negative decimal integer; 0 for anything that is not one.
uint64_t parseBuild(std::string_view text);
// None when the client's build is a number not below `helperBuild`.
MaybeError checkBuild(const ClientIdentity& identity, std::string_view helperBuild);

class ClientVerifier {
 public:
  // The trusted executable and its app info come from the build settings for the installed daemon
  // (paths.trustedClientFile empty) or from ROOT/etc/trusted-client.json in the test build, read
  // at each verification so that a test can change it.
  explicit ClientVerifier(const Paths& paths);

  // None = admitted. The error text is for the daemon's log only; the client is told no more than
  // that it is not the app. Nothing is cached: each call checks the process behind the token again
  // (through the peer's pin when it has one).
  MaybeError verifyClient(const Peer& peer) const;

 private:
  std::string trustedClientFile_;
};

}  // namespace ostrel
