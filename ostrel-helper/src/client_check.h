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
// The same in two steps: what the kernel tells about the connection (no home; it never waits),
// and the home directory from the user database, which may wait on a directory service.
// peerCredentials has the first four errors above, lookUpHome the last.
Result<Peer> peerCredentials(int connectionFd);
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
  // that it is not the app. Nothing is cached: each call checks the process behind the token again.
  MaybeError verifyClient(const Peer& peer) const;

 private:
  std::string trustedClientFile_;
};

}  // namespace ostrel
