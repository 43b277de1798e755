// Error values for failed system calls, in the form "op path: reason" with the system's reason
// in lower case ("open /x: no such file or directory").
#pragma once

#include <string>

#include "error.h"

namespace ostrel {

// The system's description of an errno value as the C library writes it ("No such file or
// directory"). Safe on any thread.
std::string systemReason(int errnum);

// The system's description of an errno value, first letter in lower case.
std::string errnoText(int errnum);

// "op path: reason".
Error pathError(const std::string& op, const std::string& path, int errnum);

// Creates `dir` and its missing parents with `mode` (before the creation mask). Fails with
// "mkdir PATH: reason" when a part cannot be created or is not a directory.
MaybeError makeDirectories(const std::string& dir, unsigned mode);

// Replaces the file at `path` with `text` (mode 0600) through PATH.new and a rename, so that a
// reader finds either the old content or the new one, never a part. Fails with "open PATH.new:
// reason", "write PATH.new: reason" or "rename PATH.new: reason"; PATH.new is gone either way.
MaybeError replaceFile(const std::string& path, const std::string& text);

}  // namespace ostrel
