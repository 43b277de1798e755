// The target: one connection at a time, each bounded by a 5-second receive and send timeout, so
// a stuck client cannot hold it for long.
#include "target_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace netlab {

// Answers requests with the peer address they came from, over plain HTTP on a raw socket and over
// HTTPS through httplib. The constructor opens the plain listener and a stop pipe, starts a thread
// on _serve, which hands each accepted connection to _answer, then has _startTls bring up HTTPS on
// a second thread. The destructor stops the TLS server, writes to the pipe to end the plain loop,
// and joins both threads before the members they use go away. Only the plain path adds to
// bytesReceived_.
struct TargetServer::Tls {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

TargetServer::TargetServer(const Namespace& ns, const std::string& address, uint16_t port,
                           uint16_t tlsPort, const std::string& certFile,
                           const std::string& keyFile) {
  listener_ = ns.socket(AF_INET, SOCK_STREAM);
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener_.get(), 64) != 0) {
    throw LabError("target on " + address + ":" + std::to_string(port) + ": " +
                   std::strerror(errno));
  }
  // The pipe wakes _serve from a poll without a timeout; it must exist before the thread starts,
  // as the loop polls its read end.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw LabError(std::string("pipe: ") + std::strerror(errno));
  stopRead_ = UniqueFd(fds[0]);
  stopWrite_ = UniqueFd(fds[1]);
  thread_ = std::thread([this] { _serve(); });
  // When a constructor throws, its destructor does not run, and destroying a joinable std::thread
  // ends the process, so the plain thread is stopped and joined here first.
  try {
    _startTls(ns, address, tlsPort, certFile, keyFile);
  } catch (...) {
    (void)!::write(stopWrite_.get(), "x", 1);
    thread_.join();
    throw;
  }
}

TargetServer::~TargetServer() {
  if (tls_) {
    tls_->server->stop();
    if (tls_->thread.joinable()) tls_->thread.join();
  }
  (void)!::write(stopWrite_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
}

void TargetServer::_startTls(const Namespace& ns, const std::string& address, uint16_t port,
                             const std::string& certFile, const std::string& keyFile) {
  tls_ = std::make_unique<Tls>();
  tls_->server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  if (!tls_->server->is_valid()) throw LabError("target: cannot load " + certFile);
  auto answer = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  };
  tls_->server->Get(".*", answer);
  tls_->server->Post(".*", answer);
  tls_->server->set_read_timeout(5, 0);
  tls_->server->set_write_timeout(5, 0);
  // The server's socket is made by bind_to_port on a thread that entered the exit namespace;
  // that thread then serves until stop().
  // Shared with the thread, so the promise outlives its set_value whatever the timing.
  auto bound = std::make_shared<std::promise<std::string>>();
  auto result = bound->get_future();
  const std::string nsPath = "/run/netns/" + ns.name();
  tls_->thread = std::thread([this, nsPath, address, port, bound] {
    UniqueFd nsFd(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
    // setns moves only the calling thread, so the constructor's thread stays in its own namespace.
    if (!nsFd.valid() || ::setns(nsFd.get(), CLONE_NEWNET) != 0) {
      bound->set_value(std::string("enter ") + nsPath + ": " + std::strerror(errno));
      return;
    }
    if (!tls_->server->bind_to_port(address, port)) {
      bound->set_value("target: cannot listen on " + address + ":" + std::to_string(port));
      return;
    }
    // Reported before serving: listen_after_bind returns only once the server ends, and the
    // constructor is waiting on this result.
    bound->set_value({});
    tls_->server->listen_after_bind();
  });
  // An empty text means the port is bound. On failure the thread is joined before the tls_ it uses
  // is reset.
  if (std::string error = result.get(); !error.empty()) {
    tls_->thread.join();
    tls_.reset();
    throw LabError(error);
  }
}

void TargetServer::_serve() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so a stop wins over a waiting client. The byte is never read, so
    // one written while _answer is busy still shows at the next poll.
    if (p[1].revents) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd fd(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    _answer(fd.get(), text);
  }
}

void TargetServer::_answer(int fd, const std::string& peer) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string in;
  char buffer[16384];
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The size is tested before appending, so the head may pass 65536 bytes by up to one buffer.
    if (n <= 0 || in.size() > 65536) return;
    in.append(buffer, static_cast<size_t>(n));
    headEnd = in.find("\r\n\r\n");
  }
  std::string lower;
  for (size_t i = 0; i < headEnd; ++i) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(in[i])));
  }
  size_t bodyLength = 0;
  const size_t at = lower.find("\r\ncontent-length:");
  // 17 skips the searched text, its line break and colon included. Without the header the length
  // stays 0.
  if (at != std::string::npos) bodyLength = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  // Body bytes that came with the head count too: 150 bytes read with headEnd at 100 leave 150 -
  // 104 = 46.
  size_t received = in.size() - (headEnd + 4);
  while (received < bodyLength) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    received += static_cast<size_t>(n);
  }
  // Reached only once the announced body is complete, so a request cut short adds nothing.
  bytesReceived_ += received;
  const std::string body = peer + "\n";
  const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; a partial send
    // resumes at `sent`.
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace netlab
