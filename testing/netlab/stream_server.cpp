// The stream server: one acceptor thread, one thread per connection. Destruction shuts every
// open connection down so that their threads end, then joins them.
#include "stream_server.h"

#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace netlab {

// Serves TCP connections inside a lab namespace and counts the bytes they send. The acceptor waits
// on the listener and a stop pipe and gives each connection a thread, which discards the data,
// sends back the peer's address once, or echoes, depending on mode_. The connection list and the
// done flags are shared under mutex_; a serving thread closes its socket and sets done under that
// lock, so the destructor shuts down only sockets that are still open. connectBlocking is the
// client side.
StreamServer::StreamServer(const Namespace& ns, const std::string& address, uint16_t port,
                           Mode mode)
    : mode_(mode) {
  listener_ = ns.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener_.get(), 128) != 0) {
    throw LabError("stream server on " + address + ":" + std::to_string(port) + ": " +
                   std::strerror(errno));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw LabError(std::string("pipe: ") + std::strerror(errno));
  stopRead_ = UniqueFd(fds[0]);
  stopWrite_ = UniqueFd(fds[1]);
  // Started last, because _accept uses the listener and the pipe at once, and a throw before this
  // point leaves no thread behind.
  acceptor_ = std::thread([this] { _accept(); });
}

StreamServer::~StreamServer() {
  (void)!::write(stopWrite_.get(), "x", 1);
  // With the acceptor gone, no connection can be added while the list is emptied.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
      if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
    }
    connections.swap(connections_);
  }
  // Joined without the lock, since each serving thread takes mutex_ before it ends.
  for (const auto& c : connections) c->thread.join();
}

void StreamServer::_accept() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    // Finished connections are joined here, so a long run does not pile up ended threads.
    std::vector<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Running connections move to the front, which leaves the finished ones as a tail to take
      // out.
      auto split = std::stable_partition(connections_.begin(), connections_.end(),
                                         [](const auto& c) { return !c->done; });
      std::move(split, connections_.end(), std::back_inserter(finished));
      connections_.erase(split, connections_.end());
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      // The Connection keeps its heap address when the owning pointer moves into the list, and it
      // is freed only after its thread is joined, so raw stays valid for _serve.
      Connection* raw = connection.get();
      connection->thread =
          std::thread([this, raw, address = std::string(text)] { _serve(raw, address); });
      connections_.push_back(std::move(connection));
    }
    for (const auto& c : finished) c->thread.join();
  }
}

void StreamServer::_serve(Connection* connection, const std::string& peer) {
  const int fd = connection->fd;
  std::vector<char> buffer(mode_ == Mode::Sink ? 256 * 1024 : 64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    bytesReceived_ += static_cast<uint64_t>(n);
    if (mode_ == Mode::Sink) continue;
    const std::string answer =
        mode_ == Mode::Peer ? peer + "\n" : std::string(buffer.data(), static_cast<size_t>(n));
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(answer.size())) {
      break;
    }
    if (mode_ == Mode::Peer) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd);
  connection->done = true;
}

UniqueFd connectBlocking(const Namespace& ns, const std::string& host, uint16_t port,
                         std::chrono::milliseconds timeout) {
  UniqueFd fd = connectIn(ns, host, port, timeout);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  const auto ms = timeout.count();
  // 2500 ms becomes 2 s and 500 * 1000 = 500000 microseconds. The limit applies to each later recv
  // or send, not to the whole exchange, and a value of 0 means no limit.
  const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    throw LabError(std::string("make the connection blocking: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace netlab
