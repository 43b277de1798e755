// Where the single-instance socket lives and who may answer on it, for both of its ends: the
// application (SingleInstance) and its remote controls (karvoctl).
//
// The socket goes into a folder that only its user can enter, so that nobody else can listen in
// its place: the session's runtime folder ($XDG_RUNTIME_DIR) when that is a real folder (not a
// symbolic link) of this user with mode 0700. Sessions without one (su, sudo -u, cron, no login
// manager) use <home>/.cache/karvo/run-<host> instead, never a shared temporary folder where
// another user could have made the folder or the socket first. It is a cache folder because
// nothing in it outlives the running instance: deleting it does no harm, and it is made again,
// with mode 0700, when missing. The host name keeps the lock and the socket of one home shared by
// several machines apart. An existing folder of another owner, of another mode or that is a
// symbolic link is refused, never repaired or followed.
//
// Each client still checks, before it sends anything, that the listener runs as its own user
// (SO_PEERCRED): a socket found where only the user can write should be the user's, and a listener
// of anyone else, root included, gets neither a link nor a command.
#pragma once

#include <QString>
#include <QtGlobal>

namespace karvo::toolkit::services::remote {

// The socket's full path, or why there is no safe place for it.
struct SocketPlace {
  QString path;   // empty when there is no safe place
  QString error;  // a sentence saying why, when `path` is empty
};

// The place for this process: $XDG_RUNTIME_DIR and the home folder of its user.
[[nodiscard]] SocketPlace singleInstanceSocketPlace();

// The same with the inputs given: `runtimeDir` as $XDG_RUNTIME_DIR (empty when unset) and
// `homeDir` the user's home folder. Makes the fallback folder when it is missing.
[[nodiscard]] SocketPlace singleInstanceSocketPlace(const QString& runtimeDir,
                                                    const QString& homeDir);

// Empty when the listener at the other end of the connected local socket `descriptor` runs as
// this process's user; otherwise a sentence saying why nothing may be sent to it.
[[nodiscard]] QString refuseForeignListener(qintptr descriptor, const QString& socketPath);

// The uid of the process at the other end of the connected local socket `descriptor`, or -1 when
// it cannot be read.
[[nodiscard]] qint64 peerUid(qintptr descriptor);

}  // namespace karvo::toolkit::services::remote
