// One client connection of the request service; see connection.h.
#include "connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel {

// Splits a non-blocking socket's byte stream into request lines, each tagged with whether another
// process wrote into it, and sends queued answers back. receive() appends at end_ and takeLine()
// cuts from start_, while stream offsets that outlive buffer moves record where foreign bytes
// stopped. Buffered lines must be drained before the next receive(), which takes a full buffer for
// one unfinished line; takeRest() is for the tail left at end of stream.
Connection::Connection(UniqueFd fd, uint32_t uid, Peer peer, bool peerComplete)
    : fd_(std::move(fd)),
      uid_(uid),
      peer_(std::move(peer)),
      peerComplete_(peerComplete),
      connecting_(peer_.pid),
      buf_(kInitialReadBuffer) {}

LineSource Connection::source() const {
  LineSource s;
  s.uid = uid_;
  // Has to be evaluated before cut() advances consumed_. With foreignEnd_ at 100, a line starting
  // at 80 is foreign and one starting at 100 is not. An unknown connecting pid (0) can vouch for
  // no line.
  s.byConnectingProcess = connecting_ != 0 && foreignEnd_ <= consumed_;
  s.foreignWriter = foreignWriter_;
  return s;
}

// The line buf_[start_, lineEnd) without a carriage return at its end; the input then continues
// at `next`.
std::string Connection::cut(size_t lineEnd, size_t next) {
  std::string_view line(buf_.data() + start_, lineEnd - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string taken(line);
  consumed_ += next - start_;
  start_ = next;
  scanned_ = 0;
  // Rewinding an empty buffer spares a later memmove, and the swap frees a grown one. The line was
  // copied out first because its bytes go with the old storage.
  if (start_ == end_) {
    start_ = end_ = 0;
    if (buf_.size() > kInitialReadBuffer) std::vector<char>(kInitialReadBuffer).swap(buf_);
  }
  return taken;
}

std::optional<std::string> Connection::takeLine(LineSource* source) {
  const char* from = buf_.data() + start_ + scanned_;
  const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_ - scanned_));
  if (nl == nullptr) {
    // Remembered so that a long line arriving in pieces is not searched from its start each time.
    scanned_ = end_ - start_;
    return std::nullopt;
  }
  *source = this->source();
  const size_t lineEnd = static_cast<size_t>(nl - buf_.data());
  return cut(lineEnd, lineEnd + 1);
}

std::optional<std::string> Connection::takeRest(LineSource* source) {
  if (end_ == start_) return std::nullopt;
  *source = this->source();
  return cut(end_, end_);
}

Connection::Input Connection::receive() {
  if (end_ == buf_.size()) {
    // Shifts first and grows only when one line fills the whole buffer, doubling from 1024 up to
    // 65536. scanned_ counts from start_, so it survives the move. Some space must be free below,
    // since a zero-length read would look like end of stream.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else if (buf_.size() < kMaxLineWithFeed) {
      buf_.resize(std::min(buf_.size() * 2, kMaxLineWithFeed));
    } else {
      return Input::failed;  // a line that cannot fit: ended without an answer
    }
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{buf_.data() + end_, buf_.size() - end_};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  // MSG_CMSG_CLOEXEC: descriptors a client passes along (they do not fit the control buffer and
  // are dropped by the kernel) must never leak into the core.
  do {
    r = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Input::wouldBlock : Input::failed;
  if (r == 0) return Input::ended;
  uint32_t writer = 0;  // 0 when the kernel passed no credentials or the pid is not visible here
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
        cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
      writer = cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0;
    }
  }
  if (writer == 0 || writer != connecting_) {
    // Computed before end_ moves: consumed_ 100 with 20 bytes buffered and 30 read gives 150, so a
    // partial line already buffered turns foreign too.
    foreignEnd_ = consumed_ + (end_ - start_) + static_cast<uint64_t>(r);
    foreignWriter_ = writer;
  }
  const bool filled = static_cast<size_t>(r) == iov.iov_len;
  end_ += static_cast<size_t>(r);
  return filled ? Input::received : Input::receivedShort;
}

Connection::Output Connection::queueAnswer(std::string line) {
  if (out_.empty()) {
    out_ = std::move(line);
  } else {
    out_ += line;
  }
  return flush();
}

Connection::Output Connection::flush() {
  while (sent_ < out_.size()) {
    const ssize_t w =
        ::send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      // Bytes already taken stay counted in sent_, so a later flush() resumes behind them.
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Output::wouldBlock : Output::failed;
    }
    sent_ += static_cast<size_t>(w);
  }
  std::string().swap(out_);
  sent_ = 0;
  return Output::done;
}

}  // namespace ostrel
