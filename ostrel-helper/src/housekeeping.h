// Start-up housekeeping of the daemon: its own executable path, removal of a legacy daemon,
// staging of the shipped proxy core into a root-only directory after checking its Ed25519
// signature, the socket file's owner and mode, and the watch that lets a replaced daemon leave.
//
// Test build (ostrel-helper-dev ROOT): pass Paths::under(ROOT) to resolveSingBox; the shipped core
// is then ROOT/libexec/sing-box (+ sing-box.sig). For migrateLegacyDaemon pass
// paths.legacyJobFile / paths.legacyExecutable and a bootout that must not touch the real systemd
// (for example one that only logs "karvo-helper: test build, not stopping LABEL"); the installed
// daemon passes systemctlBootout.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "paths.h"

namespace ostrel {

// The running executable's absolute path with every symbolic link resolved;
// "cannot find executable path" when the system names none.
Result<std::string> executablePath();

// Removes the legacy daemon (its unit file and executable) unless `self` is that executable or
// the unit file is absent. Failures are logged; none stops the start-up.
void migrateLegacyDaemon(const std::string& self, const std::string& jobFile,
                         const std::string& legacyExecutable,
                         const std::function<MaybeError(const std::string& label)>& bootout);

// Runs `argv` with no shell and an empty environment, its standard output and standard error
// collected together (at most 64 KiB kept). The error is "%w: %s": the run error and the output.
MaybeError runTool(const std::vector<std::string>& argv);

// Stops and disables the legacy unit: systemctl disable --now LABEL.service. The error carries
// the tool's output.
MaybeError systemctlBootout(const std::string& label);
// The same with `systemctl` in place of /usr/bin/systemctl (tests pass a stand-in).
MaybeError disableUnit(const std::string& label, const std::string& systemctl);

// Checks `path` (a staged copy) against the detached signature `signaturePath` with the Ed25519
// public key `publicKeyBase64` (32 bytes in standard base64).
MaybeError verifyCoreSignature(const std::string& path, const std::string& signaturePath,
                               std::string_view publicKeyBase64);

// The directory exists, is not a symbolic link, is owned by the effective uid and is not group- or
// other-writable. Missing directories are made with 0755 less the creation mask (the daemon runs
// with 077, so 0700).
MaybeError ensureOwnedDir(const std::string& dir);

// Copies `shippedCore` into `stagingDir`, checks the copy's signature (the shipped core's
// "sing-box.sig" beside it) and renames it to "sing-box-verified"; returns that path.
Result<std::string> stageBundled(const std::string& shippedCore, const std::string& stagingDir,
                                 std::string_view publicKeyBase64);

// The core to run: the staged copy of the shipped core (paths.shippedCoreDir, or the directory of
// `self` when that is empty), else the legacy core paths.legacyCore; the error when neither serves.
Result<std::string> resolveSingBox(const std::string& self, const Paths& paths);
Result<std::string> resolveSingBox(const std::string& self, const Paths& paths,
                                   std::string_view publicKeyBase64);

// Owner root, group settings::socketGroup (or `group`), mode 0660.
MaybeError secureSocket(const std::string& path);
MaybeError secureSocket(const std::string& path, const std::string& group);

// One look of the replacement watch, for a caller that schedules the looks itself: calls leave()
// once `self` was replaced (removed, or another file now at the path) while idle() holds, and
// does nothing after that; true once it has left. Empty (with the reason logged) when `self`
// cannot be watched.
std::function<bool()> replacementCheck(const std::string& self, std::function<bool()> idle,
                                       std::function<void()> leave);

// Starts the replacement watch on its own thread (detached); calls leave() once `self` was
// replaced (removed, or another file now at the path) while idle() holds. `leave` is called at
// most once and is expected to end the process.
void exitWhenReplaced(const std::string& self, std::function<bool()> idle,
                      std::function<void()> leave,
                      std::chrono::milliseconds interval = std::chrono::seconds(30));

}  // namespace ostrel
