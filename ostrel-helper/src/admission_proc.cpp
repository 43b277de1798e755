// Linux helpers of the client check and the core staging.
#include "admission_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_error.h"

namespace ostrel::detail {

// Gathers facts about a process from /proc, watches for its exit through a pidfd, and checks the
// ownership of an installed file. A ProcDir from openProcDir is the base under which readProcFile
// opens entries; processStartTime and statusNumbers read through it and hand the text to parsers
// that need nothing but a string. Failures travel back as error values, with the system's reason
// where a call failed.
Error errnoError(int err) {
  return Error(systemReason(err));
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + systemReason(err));
}

// Closes the descriptor held so far, then takes over the other one and leaves -1 behind, so each
// descriptor has one owner and is closed once. Without the self-assignment test the object would
// close its own descriptor and lose it.
ProcDir& ProcDir::operator=(ProcDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcDir::~ProcDir() {
  if (fd_ >= 0) ::close(fd_);
}

// The open directory stays tied to this process: if it exits and the pid is reused, reads through
// the descriptor fail and do not show the new process.
Result<ProcDir> openProcDir(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  return ProcDir(fd);
}

Result<std::string> readProcFile(const ProcDir& dir, const char* name) {
  const int fd = ::openat(dir.fd(), name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      // close may change errno, so the value of the failed read is put back for callers that look
      // at errno.
      errno = err;
      return errnoError(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Bounds the memory used. The text is then returned cut short, not reported as an error.
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return text;
}

Result<uint64_t> processStartTime(const ProcDir& dir) {
  auto stat = readProcFile(dir, "stat");
  if (!stat) return stat.error();
  return parseStartTime(stat.value());
}

Result<uint64_t> parseStartTime(const std::string& text) {
  // The command name (field 2) is in parentheses and may itself hold blanks and ")"; the fields
  // after the last ")" start with field 3.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return Error("malformed /proc stat");
  size_t pos = close + 1;
  // Each pass skips blanks and finds the end of one field. For "7 (a) b) S 1 ..." the scan starts
  // after the second ")", so field 3 is "S" and field 4 is "1". Text that runs out before field 22
  // is malformed.
  for (int field = 3; field <= 22; ++field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t end = text.find(' ', pos);
    if (field == 22) {
      const std::string value = text.substr(pos, end == std::string::npos ? end : end - pos);
      char* stop = nullptr;
      errno = 0;
      const unsigned long long ticks = std::strtoull(value.c_str(), &stop, 10);
      // strtoull reports overflow only through errno and does not clear it on success, hence the
      // reset above. The *stop test refuses trailing characters, as in "12x".
      if (value.empty() || errno != 0 || *stop != '\0') return Error("malformed /proc stat");
      return static_cast<uint64_t>(ticks);
    }
    if (end == std::string::npos) break;
    pos = end;
  }
  return Error("malformed /proc stat");
}

Result<std::array<uint64_t, 4>> statusNumbers(const ProcDir& dir, std::string_view name) {
  auto status = readProcFile(dir, "status");
  if (!status) return status.error();
  return parseStatusNumbers(status.value(), name);
}

// The name must stand at the start of a line and be followed by a colon, so "Pid" does not match
// "PPid:". Up to four numbers are read and the missing ones stay 0: "NSpid:\t42" gives 42, 0, 0,
// 0.
Result<std::array<uint64_t, 4>> parseStatusNumbers(const std::string& text,
                                                   std::string_view name) {
  const std::string key = std::string(name) + ":";
  size_t line = 0;
  while (line < text.size()) {
    size_t eol = text.find('\n', line);
    if (eol == std::string::npos) eol = text.size();
    if (text.compare(line, key.size(), key) == 0) {
      std::array<uint64_t, 4> values{};
      const char* p = text.c_str() + line + key.size();
      const char* end = text.c_str() + eol;
      size_t count = 0;
      while (p < end && count < values.size()) {
        char* stop = nullptr;
        values[count] = std::strtoull(p, &stop, 10);
        if (stop == p) break;
        ++count;
        p = stop;
      }
      if (count == 0) return Error("malformed /proc status line " + key);
      return values;
    }
    line = eol + 1;
  }
  return Error("no " + key + " line in /proc status");
}

Result<int> openPidfd(uint32_t pid) {
  // A pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return errnoError(errno);
  return static_cast<int>(fd);
}

bool pidfdExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    // A timeout of 0 makes this a check without waiting; a result of 0 means the process is still
    // running.
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // readable (exited) or an error: either way the process is not usable
  }
}

MaybeError checkRootOwnedFile(const std::string& path) {
  // Symbolic links are resolved first, so the checks below apply to the real file and the
  // directories that really hold it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return pathError("resolve", path, errno);
  const std::string real(resolved);
  std::free(resolved);

  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return pathError("stat", real, errno);
  if (!S_ISREG(st.st_mode)) return Error(real + " is not a regular file");
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(real + " must be owned by root and not group/world-writable");
  }
  // Every directory above it, up to "/".
  std::string dir = real;
  // For "/opt/app/bin" this visits "/opt/app", "/opt" and "/". A slash at index 0 must become "/"
  // because the substring would be empty, and "/" is itself checked before the loop ends.
  for (;;) {
    const size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (::lstat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The sticky bit is accepted because in such a directory other users cannot rename or delete
    // entries owned by root, so the path below it stays in place.
    if (st.st_uid != 0 || (writableByOthers && (st.st_mode & S_ISVTX) == 0)) {
      return Error(dir + " must be owned by root and not group/world-writable unless sticky");
    }
    if (dir == "/") break;
  }
  return std::nullopt;
}

}  // namespace ostrel::detail
