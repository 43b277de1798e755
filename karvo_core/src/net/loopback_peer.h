// Who holds the other end of a connection to a local control port. The core's control API listens
// on 127.0.0.1, where any local user could have bound the port first; before a client sends the
// API's bearer secret it asks the kernel's socket table (this network namespace's
// /proc/net/tcp and tcp6) which user owns the accepted end, and sends nothing unless that is root
// (the daemon runs the core as root) or the client's own user. Plain C++: the engine plugin and
// the UI's clients both use it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace karvo {

// The owner of the established socket at the far end of `fd`, a connected IPv4 TCP socket to a
// loopback address; none when the socket tables do not show it (or `fd` is not such a socket).
[[nodiscard]] std::optional<uid_t> loopbackPeerUid(int fd);

// None when the far end of `fd` belongs to root or to this process's effective user; otherwise
// the text saying why nothing may be sent on it.
[[nodiscard]] std::optional<std::string> untrustedLoopbackPeer(int fd);

}  // namespace karvo
