// The lab's HTTP client: one connection per request, read until the server closes.
#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace netlab {
namespace {

// Clamps at 0 because poll takes a negative timeout as waiting without limit. Fractions are cut,
// so 0.9 ms left gives 0 and poll only checks the current state.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// An interrupted poll is retried with the time that remains, not the full timeout. True can also
// mean an error or hang-up on the socket, which the caller's next socket call then reports; false
// covers a timeout and a failed poll.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

// Takes a numeric IPv4 address only, with no name lookup, and reports failure by throwing
// LabError. The returned socket stays non-blocking, so callers must wait for readiness before they
// send or receive.
UniqueFd connectIn(const Namespace& ns, const std::string& host, uint16_t port,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw LabError("not an IPv4 address: " + host);
  }
  UniqueFd fd = ns.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      throw LabError("connect " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    if (!waitFor(fd.get(), POLLOUT, deadline)) {
      throw LabError("connect " + host + ":" + std::to_string(port) + ": timed out");
    }
    // Writable only means that the connect attempt has ended; SO_ERROR tells whether it succeeded
    // or, for example, was refused.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      throw LabError("connect " + host + ":" + std::to_string(port) + ": " + std::strerror(error));
    }
  }
  return fd;
}

HttpResult httpExchange(const Namespace& ns, const std::string& host, uint16_t port,
                        const HttpRequest& request, std::chrono::milliseconds timeout) {
  // One deadline spans connecting, sending and receiving, so a slow connect leaves less time for
  // the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpResult result;
  UniqueFd fd;
  try {
    fd = connectIn(ns, host, port, timeout);
  } catch (const LabError& e) {
    result.error = e.what();
    return result;
  }
  // The connect address is the Host unless the request names one (a site by its name).
  const bool namesHost = std::any_of(
      request.headers.begin(), request.headers.end(),
      [](const auto& header) { return ::strcasecmp(header.first.c_str(), "host") == 0; });
  // "Connection: close" asks the server to close after its answer, and the read loop below relies
  // on that close to find the end. Content-Length is written here even for an empty body, so
  // callers need not add it.
  std::string out = request.method + " " + request.path + " HTTP/1.1\r\n" +
                    (namesHost ? std::string() : "Host: " + host + "\r\n") +
                    "Connection: close\r\nContent-Length: " + std::to_string(request.body.size()) +
                    "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  out += "\r\n" + request.body;
  size_t sent = 0;
  while (sent < out.size()) {
    if (!waitFor(fd.get(), POLLOUT, deadline)) {
      result.error = "send timed out";
      return result;
    }
    const ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    // The socket is non-blocking, so a send can still find no room after poll; going round again
    // waits until the deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      result.error = std::string("send: ") + std::strerror(errno);
      return result;
    }
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buffer[16384];
  for (;;) {
    if (!waitFor(fd.get(), POLLIN, deadline)) {
      result.error = "answer timed out after " + std::to_string(in.size()) + " bytes";
      return result;
    }
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      result.error = std::string("recv: ") + std::strerror(errno);
      return result;
    }
    // A close by the peer ends the answer; its length is not checked against any Content-Length
    // header.
    if (n == 0) break;
    in.append(buffer, static_cast<size_t>(n));
    if (in.size() > (8u << 20)) {
      result.error = "answer larger than 8 MiB";
      return result;
    }
  }
  const size_t headEnd = in.find("\r\n\r\n");
  // Twelve bytes are the least that hold a status: in "HTTP/1.1 200" the code sits at offsets 9 to
  // 11.
  if (in.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || in.size() < 12) {
    result.error = "not an HTTP answer: " + in.substr(0, 200);
    return result;
  }
  result.status = std::atoi(in.substr(9, 3).c_str());
  std::string body = in.substr(headEnd + 4);
  // The control API may answer chunked; the lab's own target never does.
  const std::string head = in.substr(0, headEnd);
  // Header names are case-insensitive, so the search runs on a lower-cased copy of the head.
  std::string lowerHead;
  for (char c : head) lowerHead += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    size_t at = 0;
    while (at < body.size()) {
      const size_t lineEnd = body.find("\r\n", at);
      if (lineEnd == std::string::npos) break;
      const size_t size = std::strtoul(body.substr(at, lineEnd - at).c_str(), nullptr, 16);
      if (size == 0) break;
      decoded += body.substr(lineEnd + 2, size);
      // Skips the size line's CRLF, the data and the data's CRLF. For "5\r\nhello\r\n0\r\n\r\n"
      // lineEnd is 1, "hello" is taken from offset 3, and the next size line starts at 1 + 2 + 5 +
      // 2 = 10, where size 0 ends the loop.
      at = lineEnd + 2 + size + 2;
    }
    body = std::move(decoded);
  }
  result.body = std::move(body);
  return result;
}

}  // namespace netlab
