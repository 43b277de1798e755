// The record of the running core on disk (a root-only file), so that a daemon killed without its
// chance to stop the core finds that core again when it comes back and stops it before serving:
// two cores must never run at once. A process is taken for the recorded core only when its pid,
// its start time and the file it executes all match the record, so an unrelated process that
// reused the pid is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "error.h"

namespace ostrel {

struct CoreIdentity {
  pid_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot (/proc/PID/stat, field 22)
  uint64_t device = 0;     // the executable file the process runs
  uint64_t inode = 0;
};

// The identity of the live process `pid`, or nothing when it is gone or cannot be read.
std::optional<CoreIdentity> processIdentity(pid_t pid);

// Writes the record to `path` (mode 0600, through a temporary file and a rename).
MaybeError writeCoreRecord(const std::string& path, const CoreIdentity& identity);
void removeCoreRecord(const std::string& path);

// Reads the record at `path`; when a process matching it still runs, stops its process group
// (SIGTERM, SIGKILL after `grace`) and waits for its end. Removes the record in every case.
// Returns what was done, for the log, or nothing when there was no record.
std::optional<std::string> stopRecordedCore(const std::string& path,
                                            std::chrono::milliseconds grace);

}  // namespace ostrel
