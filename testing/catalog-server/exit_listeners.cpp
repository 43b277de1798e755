// The exits' listeners and the routes that switch them.
#include "exit_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace catalogserver {

// Runs one thread that accepts and at once closes connections on a set of listening sockets, while
// other threads switch single sockets off and on. The descriptor list and the stop flag are shared
// under the mutex. After changing either, a caller writes to a pipe that the thread also polls, so
// the thread rebuilds its poll set or ends. Ports are chosen once at construction and kept, so a
// reopened listener returns on the same number.
int ExitListeners::_listen(uint16_t port) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The accepting side closes first, so its old connections can linger in TIME_WAIT on this port.
  // Without address reuse they could make the bind fail when an exit is brought back.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton takes numeric IPv4 addresses only, so a host name such as localhost fails here.
  if (::inet_pton(AF_INET, _bind.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ExitListeners::ExitListeners(const std::string& bindAddress, size_t count) : _bind(bindAddress) {
  for (size_t i = 0; i < count; ++i) {
    // Port 0 lets the system pick a free port; getsockname then reads back the number, which
    // setUp() needs for reopening.
    const int fd = _listen(0);
    if (fd < 0) throw std::runtime_error("cannot listen for an exit on " + bindAddress);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    _fds.push_back(fd);
    _ports.push_back(ntohs(address.sin_port));
  }
  // The pipe is non-blocking so that the drain loop in _run() ends when the pipe is empty. The
  // thread starts last because it reads the members filled above.
  if (::pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  _thread = std::thread([this] { _run(); });
}

ExitListeners::~ExitListeners() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wakeThread();
  _thread.join();
  // Descriptors are closed only after the join, since the thread polls them until then. An exit
  // that is down holds -1 and is skipped.
  for (int fd : _fds) {
    if (fd >= 0) ::close(fd);
  }
  ::close(_wake[0]);
  ::close(_wake[1]);
}

void ExitListeners::_wakeThread() {
  const char byte = 0;
  (void)!::write(_wake[1], &byte, 1);
}

// Asking for the state an exit already has succeeds without touching its socket. A failed reopen
// leaves the entry at -1, so the call can be repeated.
bool ExitListeners::setUp(size_t index, bool up) {
  {
    std::lock_guard lock(_mutex);
    if (index >= _fds.size()) return false;
    if (up && _fds[index] < 0) {
      _fds[index] = _listen(_ports[index]);
      if (_fds[index] < 0) return false;
    } else if (!up && _fds[index] >= 0) {
      ::close(_fds[index]);
      _fds[index] = -1;
    }
  }
  _wakeThread();  // the poll set changed
  return true;
}

bool ExitListeners::isUp(size_t index) const {
  std::lock_guard lock(_mutex);
  return index < _fds.size() && _fds[index] >= 0;
}

void ExitListeners::_run() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      // The lock covers only the copying. Holding it during the endless poll would block setUp()
      // and the destructor.
      std::lock_guard lock(_mutex);
      if (_stopping) return;
      for (int fd : _fds) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
    }
    fds.push_back({_wake[0], POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is the last entry. After a wake-up the loop starts over with a fresh set;
    // connections still pending on a listener are reported by the next poll.
    if (fds.back().revents) {
      char drain[64];
      while (::read(_wake[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    std::lock_guard lock(_mutex);
    // The bound i + 1 leaves out the pipe entry.
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) ::close(client);
    }
  }
}

void installExitControl(httplib::Server& server, ExitListeners& exits,
                        const std::vector<std::string>& tags) {
  server.Get("/test/exits", [&exits, tags](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // The position in `tags` is the exit's index. ports() is read without the lock because the
    // list does not change after construction.
    for (size_t i = 0; i < tags.size() && i < exits.ports().size(); ++i) {
      body[tags[i]] = {{"port", exits.ports()[i]}, {"up", exits.isUp(i)}};
    }
    res.set_content(body.dump(), "application/json");
  });
  server.Post(R"(/test/exits/([A-Za-z0-9_.-]+)/(up|down))",
              [&exits, tags](const httplib::Request& req, httplib::Response& res) {
                for (size_t i = 0; i < tags.size(); ++i) {
                  if (tags[i] != req.matches[1].str()) continue;
                  res.status = exits.setUp(i, req.matches[2].str() == "up") ? 204 : 500;
                  return;
                }
                res.status = 404;
              });
}

}  // namespace catalogserver
