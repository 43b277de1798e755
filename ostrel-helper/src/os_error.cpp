// System call errors as error values; directory creation with parents; replacing a small file.
#include "os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace ostrel {

std::string systemReason(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  return strerror_r(errnum, buf, sizeof buf);
}

std::string errnoText(int errnum) {
  std::string text = systemReason(errnum);
  // Only a leading A to Z is changed, by adding 32: 'N' (78) becomes 'n' (110). The rest of the
  // text keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error pathError(const std::string& op, const std::string& path, int errnum) {
  return Error(op + " " + path + ": " + errnoText(errnum));
}

MaybeError makeDirectories(const std::string& dir, unsigned mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one. Any stat failure falls
  // through to creation, which reports the reason.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return pathError("mkdir", dir, ENOTDIR);
  }
  // For "/a/b//c" the parent is "/a/b". Recursion ends at an existing directory, at a name like
  // "/a" whose only slash is at index 0, or at a relative name without a slash.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    size_t end = slash;
    while (end > 0 && dir[end - 1] == '/') --end;
    if (end > 0) {
      if (MaybeError e = makeDirectories(dir.substr(0, end), mode)) return e;
    }
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Created meanwhile by someone else: fine if it is a directory now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return pathError("mkdir", dir, err);
  }
  return std::nullopt;
}

MaybeError replaceFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return pathError("open", temp, errno);
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  // A short write sets no errno, so it is reported as ENOSPC; empty text writes 0 of 0 bytes and
  // passes.
  const int writeErr = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? ENOSPC : 0);
  // Closed before the rename, so that an error showing up only on close still leaves the old file
  // in place.
  const int closeErr = fd.reset();
  if (writeErr != 0 || closeErr != 0) {
    ::unlink(temp.c_str());
    return pathError("write", temp, writeErr != 0 ? writeErr : closeErr);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("rename", temp, err);
  }
  return std::nullopt;
}

}  // namespace ostrel
