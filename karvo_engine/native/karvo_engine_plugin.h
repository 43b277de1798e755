// The engine plugin: the native end of the engine channels.
//
//   "ostrel/engine"         method channel: "prepare", "start", "stop", "select", "status",
//                           "helperStatus"; every other method is answered "not implemented" at
//                           once ("engineLog" included)
//   "ostrel/engine/events"  event channel: {"type": "status", ...} and {"type": "stats", ...}
//
// The daemon's block of connections outside the tunnel: "start" asks for it unless its "block"
// argument is false; "stop" drops it unless its "keepBlock" argument is true (the stop of a restart
// or a give-up, which the user did not ask for). The plugin's own stops keep it: the stop of a core
// left running before a start, and the stop after a failed start. Every status event and the
// status answer carry "blocking", the daemon's word on whether the block holds now.
//
// handle() runs on the main thread and never waits: it decodes the arguments (answering the
// "bad_args" errors at once) and hands the operation to the plugin's one private serial worker.
// That worker runs every operation, every listener change and the statistics timer, strictly one
// at a time; results and events are posted back to the main thread in the order produced, so a
// status event always arrives before the answer of the call that caused it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "plugin_registry.h"

namespace karvo::engine {

// Where the plugin finds the daemon and writes the configuration; the defaults are the
// installed paths (see helper_paths.h and user_config_file.h).
struct EnginePluginSettings {
  std::string socketPath;
  std::string configDirectory;
  std::string coreLogPath;
  bool bundled = false;  // the daemon ships inside the app: start waits up to 10 s for its socket
  std::chrono::milliseconds helperTimeout{10000};

  [[nodiscard]] static EnginePluginSettings installed();
};

inline constexpr char kEngineChannel[] = "ostrel/engine";
inline constexpr char kEngineEventChannel[] = "ostrel/engine/events";

// The plugin the runner registers in its engine slot.
[[nodiscard]] std::unique_ptr<toolkit::Plugin> createKarvoEnginePlugin();
[[nodiscard]] std::unique_ptr<toolkit::Plugin> createKarvoEnginePlugin(
    EnginePluginSettings settings);

}  // namespace karvo::engine
