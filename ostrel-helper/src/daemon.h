// Start-up, signals and leaving of the daemon, shared by ostrel-helper (system paths) and
// ostrel-helper-dev ROOT (paths under a test root).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "error.h"
#include "paths.h"
#include "refusal_log.h"
#include "service.h"

namespace ostrel {

struct DaemonOptions {
  // Stops the legacy daemon's service; the test build passes one that leaves the system alone.
  std::function<MaybeError(const std::string& label)> bootout;
  // How often the replacement watch looks at the daemon's own executable.
  std::chrono::milliseconds watchInterval = std::chrono::seconds(30);
  ServiceLimits limits;
  // The window of the per-user limit on refusal lines.
  std::chrono::milliseconds refusalWindow = RefusalLog::kDefaultWindow;
  // The core's control group (core_cgroup.h), and whether starts may block traffic outside the
  // tunnel at all: only a test daemon outside a named network namespace may not.
  std::string coreCgroupName = "ostrel-core";
  bool blockEnabled = true;
};

// Runs the daemon; returns only the exit status of a failed start-up (the ways of leaving a
// running daemon end the process themselves).
int runDaemon(const Paths& paths, const DaemonOptions& options);

}  // namespace ostrel
