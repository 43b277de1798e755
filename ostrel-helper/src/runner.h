// The interface through which the request service drives the proxy core.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "peer.h"

namespace ostrel {

struct RunningState {
  bool running = false;
  int64_t pid = 0;        // the core's process id, 0 when none runs
  std::string lastError;  // how the last core ended; empty while one runs
  bool blocking = false;  // the block of traffic outside the tunnel is in place (traffic_block.h)
  // While a core runs: the control-API port its configuration names (0: none). The app picks
  // a fresh port for every start; tools that did not start the core learn it here.
  int controlPort = 0;
};

// Whether a start sets up the block of traffic outside the tunnel (on) or takes it down (off).
enum class BlockMode { on, off };
// Whether a stop takes the block down (the user's own stop) or keeps it (a restart, a stop
// before a new start, a start that failed while the user still wants the tunnel).
enum class AfterStop { dropBlock, keepBlock };

class Runner {
 public:
  virtual ~Runner() = default;
  // Waits for a start in progress.
  virtual RunningState running() = 0;
  // A start is in progress: running() would wait for it.
  virtual bool busy() { return false; }
  // Checks and stages the user's configuration file, sets up or takes down the block, and starts
  // the core with it.
  virtual MaybeError start(const std::string& configPath, const std::string& selected,
                           const Peer& peer, BlockMode block = BlockMode::on) = 0;
  // Stops the running core, if any, and waits for its end; then takes the block down unless
  // asked to keep it.
  virtual MaybeError stop(AfterStop after = AfterStop::dropBlock) = 0;
};

}  // namespace ostrel
