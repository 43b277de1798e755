// The one owner of a file descriptor in the daemon: closes it when the owner ends, hands it on by
// move, and reports the close's errno when a caller asks to close early.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace ostrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      (void)reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { (void)reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the close's errno, or 0 when it succeeded or nothing was open. The descriptor is
  // gone either way (Linux releases it even when close reports an error).
  int reset() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_ = -1;
};

}  // namespace ostrel
