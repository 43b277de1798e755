// Where the helper daemon listens and where its core log lies, as the engine names them.
//
// Installed builds always use the system paths. Development builds (those that name a
// development CA) accept KARVO_TEST_HELPER_SOCKET from the environment so that tests and the demo
// reach ostrel-helper-dev ROOT at ROOT/run/ostrel-helper.sock; the core log and the rule sets the
// daemon stages are then named under the same ROOT. Release builds ignore the variable.
#pragma once

#include <string>

namespace karvo::engine {

inline constexpr char kHelperSocketPath[] = "/run/ostrel-helper.sock";
inline constexpr char kCoreLogPath[] = "/var/log/ostrel/sing-box.log";
inline constexpr char kHelperSocketOverride[] = "KARVO_TEST_HELPER_SOCKET";

[[nodiscard]] std::string helperSocketPath();
[[nodiscard]] std::string coreLogPath();
// The folder the daemon's paths are under: empty for the installed daemon, ROOT for
// ostrel-helper-dev ROOT.
[[nodiscard]] std::string daemonRoot();

}  // namespace karvo::engine
