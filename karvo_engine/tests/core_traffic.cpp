// The real proxy core on the loopback address for the statistics tests and benchmark.
#include "core_traffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "clash_client.h"

namespace karvo::engine::testing {
namespace {

// Everything here runs over real loopback sockets: a core process is started with a generated
// configuration, SOCKS5 connections are opened through it to an echo server, and a relay can stand
// in front of its control API. The echo server and the relay each own a thread that polls with a
// 100 ms limit, so setting the stop flag ends it soon without a wake-up. Destructors set that
// flag, join, and only then let go of what the threads use. The small send and receive loops hide
// partial transfers from the rest.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Listens on a port the system picks and reports it through `port`; on failure it returns -1 and
// leaves `port` as it was.
int listenOn(int& port) {
  // Close-on-exec keeps a core forked later from inheriting the socket and holding the port open
  // after the test has closed it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  // Binding to port 0 makes the kernel choose, so the real number has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool recvAll(int fd, char* data, size_t size) {
  while (size > 0) {
    // A result of 0 is an orderly close before all the bytes came, so it fails like an error or a
    // timeout.
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Closes the listener before returning so that another process can bind the number; 0 means that
// no port could be had.
int freePort() {
  int port = 0;
  const int fd = listenOn(port);
  if (fd >= 0) ::close(fd);
  return port;
}

CoreProcess::CoreProcess(std::string core, int proxyPort, int apiPort, std::string secret)
    : core_(std::move(core)), proxyPort_(proxyPort), apiPort_(apiPort), secret_(std::move(secret)) {
  char dir[] = "/tmp/karvo-core-traffic.XXXXXX";
  if (::mkdtemp(dir) != nullptr) dir_ = dir;
}

CoreProcess::~CoreProcess() {
  // The core must be gone before its folder is removed, since it runs with that folder as its
  // working directory.
  kill();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool CoreProcess::start() {
  // A second start replaces a running core, which would otherwise still hold the same two ports.
  kill();
  const nlohmann::json config = {
      {"log", {{"level", "error"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", proxyPort_}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(apiPort_)},
          {"secret", secret_}}}}}};
  const std::string path = dir_ + "/config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child can read it.
  std::ofstream(path) << config.dump();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // The child only replaces itself with the core. If that fails, _exit leaves without running the
  // exit handlers copied from the parent.
  if (pid_ == 0) {
    ::execl(core_.c_str(), core_.c_str(), "run", "-c", path.c_str(), "-D", dir_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const ClashClient client(apiPort_, secret_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Requests fail until the API listens, so each failure is kept as the reason and tried again
  // after 50 ms. At the deadline the last one remains in error_, and the process stays in pid_ for
  // kill() to end.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      (void)client.request("GET", "/version");
      return true;
    } catch (const std::exception& e) {
      error_ = e.what();
    }
    int status = 0;
    // This call also reaps the child, so pid_ is cleared: the number may be reused, and kill()
    // must not signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the core exited at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void CoreProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting after SIGKILL reaps the process, so no zombie is left and its ports are released on
  // return.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

EchoServer::EchoServer() {
  fd_ = listenOn(port_);
  thread_ = std::thread([this] {
    // Entry 0 is the listener for the whole life of the thread; clients follow it.
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    char buf[65536];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      // Going backwards keeps the indexes valid: erasing entry i moves only entries already
      // handled, and the listener at 0 comes last, so a client added there waits for the next
      // poll.
      for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == fd_) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) fds.push_back({c, POLLIN, 0});
          continue;
        }
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(fds[i].fd, buf, static_cast<size_t>(n))) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    // The listener is in the list too, so the thread closes it and the destructor only has to
    // join.
    for (const pollfd& p : fds) ::close(p.fd);
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  thread_.join();
}

int socksConnect(int proxyPort, int targetPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(proxyPort);
  // Bounds each receive to 5 s, so a core that accepts but never answers makes the handshake fail
  // instead of hanging the test.
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // SOCKS version 5, one method offered, no authentication. The two-byte answer must choose method
  // 0.
  const char hello[] = {5, 1, 0};
  char answer[10];
  const uint16_t port = htons(static_cast<uint16_t>(targetPort));
  // CONNECT to an IPv4 address. The port is already in network order, so on a little-endian host
  // its low byte goes first: 9090 is 0x2382 and is sent as 0x23, 0x82. The reply with an IPv4
  // address has 10 bytes, and its second is 0 on success.
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port & 0xff),
                          static_cast<char>(port >> 8)};
  if (!sendAll(fd, hello, sizeof hello) || !recvAll(fd, answer, 2) || answer[1] != 0 ||
      !sendAll(fd, request, sizeof request) || !recvAll(fd, answer, 10) || answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool echoBytes(int fd, size_t bytes) {
  std::string out(std::min<size_t>(bytes, 65536), 'k');
  std::string in(out.size(), '\0');
  // Each chunk is read back before the next is sent, which keeps at most 64 KiB in flight. For
  // 150,000 bytes the chunks are 65,536, 65,536 and 18,928.
  while (bytes > 0) {
    const size_t n = std::min(bytes, out.size());
    if (!sendAll(fd, out.data(), n) || !recvAll(fd, in.data(), n)) return false;
    bytes -= n;
  }
  return true;
}

Relay::Relay(int targetPort) : target_(targetPort) {
  fd_ = listenOn(port_);
  thread_ = std::thread([this] {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      pipes_.emplace_back([this, c] { _pipe(c); });
    }
  });
}

Relay::~Relay() {
  stop_ = true;
  thread_.join();
  // The accepting thread has ended, so pipes_ no longer grows and can be walked without the lock.
  // Cutting first wakes pipes blocked in a send or receive, which the stop flag alone would not
  // do.
  cutAll();
  for (std::thread& t : pipes_) t.join();
  ::close(fd_);
}

void Relay::cutAll() {
  std::lock_guard lock(mu_);
  // Shuts down without closing: the pipe thread still uses the descriptors, sees the end of the
  // stream and closes them itself.
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Relay::_pipe(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(target_);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_.push_back(client);
    open_.push_back(server);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buf[16384];
  while (!stop_) {
    if (::poll(fds, 2, 100) <= 0) continue;
    bool done = false;
    // Whatever one side sends goes to the other, `1 - i`. An end or failure on either side ends
    // both.
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      done = n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
    }
    if (done) break;
  }
  {
    std::lock_guard lock(mu_);
    // Both leave the list before they are closed, or cutAll() could shut down an unrelated socket
    // that was given the same number.
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [&](int fd) { return fd == client || fd == server; }),
                open_.end());
  }
  ::close(client);
  ::close(server);
}

}  // namespace karvo::engine::testing
