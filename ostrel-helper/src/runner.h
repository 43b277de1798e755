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
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Waits for a start in progress.
  virtual RunningState running() = 0;
  // A start is in progress: running() would wait for it.
  virtual bool busy() { return false; }
  // Checks and stages the user's configuration file and starts the core with it.
  virtual MaybeError start(const std::string& configPath, const std::string& selected,
                           const Peer& peer) = 0;
  // Stops the running core, if any, and waits for its end.
  virtual MaybeError stop() = 0;
};

}  // namespace ostrel
