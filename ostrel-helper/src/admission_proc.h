// Small Linux helpers of the client check and the core staging: reading a process through /proc
// and checking that a file is installed where only root can change it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace ostrel::detail {

// The system's description of `err` (capitalised as the C library writes it) as an error value.
Error errnoError(int err);
// "OP PATH: reason" with the capitalised reason, like a failed system call on a path.
Error pathError(std::string_view op, const std::string& path, int err);

// A directory descriptor of /proc/PID; closed on destruction.
class ProcDir {
 public:
  ProcDir() = default;
  explicit ProcDir(int fd) : fd_(fd) {}
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;
  ProcDir(ProcDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ProcDir& operator=(ProcDir&& other) noexcept;
  ~ProcDir();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens /proc/PID; the errno on failure.
Result<ProcDir> openProcDir(uint32_t pid);

// Reads a small /proc file (at most 64 KiB) relative to `dir`. On failure errno stays set.
Result<std::string> readProcFile(const ProcDir& dir, const char* name);

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot; the second form parses
// the file's text.
Result<uint64_t> processStartTime(const ProcDir& dir);
Result<uint64_t> parseStartTime(const std::string& statText);

// A line "Name:\tv1\tv2..." of /proc/PID/status, split into its numbers; the second form finds
// it in the file's text (so that one read serves several lines).
Result<std::array<uint64_t, 4>> statusNumbers(const ProcDir& dir, std::string_view name);
Result<std::array<uint64_t, 4>> parseStatusNumbers(const std::string& statusText,
                                                   std::string_view name);

// A pidfd for `pid`, or the errno. The pidfd names that process even if the pid is reused later.
Result<int> openPidfd(uint32_t pid);
// True when the process behind the pidfd has exited (a zombie counts as exited).
bool pidfdExited(int pidfd);

// The resolved `path` is a regular file owned by root and not writable by group or others, and
// every directory above it is owned by root and either not group/other-writable or sticky. The
// error names the first component that fails.
MaybeError checkRootOwnedFile(const std::string& path);

}  // namespace ostrel::detail
