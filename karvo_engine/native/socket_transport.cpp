// The helper daemon exchange over its Unix-domain socket.
#include "socket_transport.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cancellation.h"
#include "system_text.h"

namespace karvo::engine {
namespace {

using Clock = std::chrono::steady_clock;

timeval toTimeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A zero timeval means "wait forever"; a positive limit must stay a limit.
  if (tv.tv_sec == 0 && tv.tv_usec == 0 && timeout.count() > 0) tv.tv_usec = 1;
  return tv;
}

// The connect error, with what a person can do about a refused permission: the socket admits
// only its group's members.
std::string connectText(int err, const std::string& socketPath) {
  std::string text = "connect: " + systemErrorText(err);
  if (err != EACCES && err != EPERM) return text;
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) return text;
  std::string groupName = std::to_string(st.st_gid);
  char buf[4096];
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, buf, sizeof buf, &found) == 0 && found && found->gr_name) {
    groupName = found->gr_name;
  }
  return text + " (only members of the group \"" + groupName + "\" may use " + socketPath +
         "; add your user to that group and log in again)";
}

}  // namespace

std::string SocketTransport::exchange(const std::string& request) {
  struct stat st {};
  if (::stat(socketPath_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    throw HelperError::notInstalled();
  }

  // One deadline for the whole exchange: a daemon that hands out a byte at a time must not
  // stretch it (socket timeouts would restart with every byte). The connect is bounded by the
  // send timeout, which is never longer.
  const Clock::time_point deadline = Clock::now() + timeout_;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw HelperError::io("socket: " + systemErrorText(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() > kMaxSocketPath) throw HelperError::io("socket path too long");
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  const timeval tv = toTimeval(timeout_);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Cancellation::Watch watch(cancellation_, fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw HelperError::io(connectText(errno, socketPath_));
  }

  const auto waitFor = [&](short events, const char* what) {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw HelperError::io(std::string(what) + ": timed out");
      pollfd p{fd.get(), events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR) {
        throw HelperError::io(std::string(what) + ": " + systemErrorText(errno));
      }
    }
  };

  size_t written = 0;
  while (written < request.size()) {
    waitFor(POLLOUT, "write");
    // MSG_NOSIGNAL: a daemon that closed its end must give an error here, not kill the app.
    const ssize_t n = ::send(fd.get(), request.data() + written, request.size() - written,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) throw HelperError::io("write: " + systemErrorText(errno));
    if (n == 0) throw HelperError::io("write: no bytes written");
    written += static_cast<size_t>(n);
  }

  // The answer is peeked at and only the bytes up to its line feed are taken, so nothing past
  // the line leaves the socket; each peek sees only bytes not yet taken, so the work stays
  // linear however the bytes are spread out.
  std::string line;
  char buffer[4096];
  while (true) {
    waitFor(POLLIN, "read");
    const ssize_t peeked = ::recv(fd.get(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (peeked == 0) throw HelperError::io("helper closed the connection");
    if (peeked < 0) throw HelperError::io("read: " + systemErrorText(errno));
    const auto* end = std::find(buffer, buffer + peeked, '\n');
    const bool whole = end != buffer + peeked;
    const size_t take = static_cast<size_t>(end - buffer) + (whole ? 1 : 0);
    const ssize_t n = ::recv(fd.get(), buffer, take, MSG_DONTWAIT);
    if (n < 0) throw HelperError::io("read: " + systemErrorText(errno));
    if (static_cast<size_t>(n) != take) throw HelperError::io("read: the answer shrank");
    line.append(buffer, whole ? take - 1 : take);
    if (line.size() > kMaxAnswerLine) throw HelperError::io("reply too long");
    if (whole) return line;
  }
}

}  // namespace karvo::engine
