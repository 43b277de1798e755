// Reading the configuration file a peer names, with the peer's own filesystem rights. The daemon
// runs as root, and the path comes from a user who may change it while it is followed (swapping a
// folder for a symbolic link in a loop): every open of the path is therefore made with the peer's
// filesystem user, group and supplementary groups on the serving thread, and every judgement is
// made on the open descriptor, never on the path. Root never opens what the peer could not.
#pragma once

#include <sys/types.h>

#include <string>

#include "error.h"
#include "peer.h"

namespace ostrel {

// Largest configuration file the daemon reads, in bytes.
inline constexpr off_t kMaxConfigSize = 4 * 1024 * 1024;

// Whether `path` is absolute, equal to its lexically cleaned form and free of NUL characters (the
// system would cut the path at the first one).
bool isCleanAbsolutePath(const std::string& path);

// The content of the peer's configuration file, read when all of these hold: the path is clean
// and absolute; the peer can reach its folder (symbolic links in folder names are followed, as
// the peer would follow them) and that folder lies inside the peer's resolved home; the last
// element is no symbolic link; the file is a regular file owned by the peer, at most
// kMaxConfigSize bytes, and readable by the peer. Nothing but a regular file is ever opened for
// reading, so a FIFO or device at the path is neither blocked on nor touched.
// Errors: "config path must be absolute and clean", "config path has no owning home directory",
// "resolve home directory: %w", "config path must be a regular file[: %w]",
// "config path must be inside %s", "config path: %w", "config file must be owned by uid %d",
// "config file is too large", "read config: %w".
Result<std::string> readPeerConfig(const std::string& configPath, const Peer& peer);

}  // namespace ostrel
