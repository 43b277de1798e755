// A small HTTP/1.1 client for the core's control API on the loopback address.
#include "clash_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cancellation.h"
#include "net/loopback_peer.h"
#include "system_text.h"

namespace karvo::engine {
namespace {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  Connection(int port, Cancellation* cancellation)
      : deadline_(Clock::now() + ClashClient::kOverallTimeout) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) throw ClashError::transport("socket: " + systemErrorText(errno));
    watch_.emplace(cancellation, fd_.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EINPROGRESS) throw ClashError::transport("connect: " + systemErrorText(errno));
      waitFor(POLLOUT);
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) throw ClashError::transport("connect: " + systemErrorText(err));
    }
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

  void writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        waitFor(POLLOUT);
      } else {
        throw ClashError::transport("write: " +
                                    (n < 0 ? systemErrorText(errno) : "no bytes written"));
      }
    }
  }

  // Appends what arrives to `into`; false at the end of the stream.
  bool readSome(std::string& into) {
    while (true) {
      // Checked before every read, not only when the socket runs dry: a server that keeps a
      // trickle going must still meet the one overall limit.
      if (Clock::now() >= deadline_) throw ClashError::transport("timed out");
      char buf[16384];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        if (into.size() > ClashClient::kMaxReply) throw ClashError::transport("reply too long");
        return true;
      }
      if (n == 0) return false;
      if (errno != EAGAIN && errno != EINTR) {
        throw ClashError::transport("read: " + systemErrorText(errno));
      }
      waitFor(POLLIN);
    }
  }

 private:
  void waitFor(short events) {
    while (true) {
      const auto now = Clock::now();
      if (now >= deadline_) throw ClashError::transport("timed out");
      const auto left =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now),
                   ClashClient::kIdleTimeout);
      pollfd p{fd_.get(), events, 0};
      // Rounded up: a limit below one millisecond must not become "no wait" in a busy loop.
      const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
      if (rc > 0) return;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw ClashError::transport("poll: " + systemErrorText(errno));
      throw ClashError::transport("timed out");
    }
  }

  Clock::time_point deadline_;
  UniqueFd fd_;
  std::optional<Cancellation::Watch> watch_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Head {
  int status = 0;
  std::optional<size_t> contentLength;
  bool chunked = false;
};

// The status line and headers before `end`; status 0 when it is not an HTTP answer.
Head parseHead(const std::string& head) {
  Head h;
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.size() < 12 || statusLine.compare(0, 7, "HTTP/1.") != 0 || statusLine[8] != ' ') {
    return h;
  }
  const std::string code = statusLine.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return h;
  }
  h.status = std::stoi(code);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "content-length") {
      if (value.empty() || value.size() > 12 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw ClashError::badReply();
      }
      h.contentLength = static_cast<size_t>(std::stoull(value));
    } else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
      h.chunked = true;
    }
  }
  return h;
}

// Decodes a chunked body as its bytes arrive. Each call resumes where the previous one stopped,
// so the work stays linear in the bytes received however thinly they are spread over reads.
class ChunkDecoder {
 public:
  static constexpr size_t kMaxSizeLine = 1024;

  // Reads on in `raw` (everything received after the head so far); true once the last chunk is
  // read (trailers are not read).
  bool advance(const std::string& raw) {
    while (true) {
      if (remaining_ > 0) {
        // The chunk's data and the line break after it.
        if (raw.size() < pos_ + remaining_) return false;
        body_.append(raw, pos_, remaining_ - 2);
        pos_ += remaining_;
        scanFrom_ = pos_;
        remaining_ = 0;
        continue;
      }
      const size_t lineEnd = raw.find("\r\n", scanFrom_);
      if (lineEnd == std::string::npos) {
        // Only the tail may still complete a line break.
        if (raw.size() - pos_ > kMaxSizeLine) throw ClashError::badReply();
        scanFrom_ = std::max(pos_, raw.size() > 0 ? raw.size() - 1 : 0);
        return false;
      }
      const size_t size = _chunkSize(std::string_view(raw).substr(pos_, lineEnd - pos_));
      pos_ = lineEnd + 2;
      scanFrom_ = pos_;
      if (size == 0) return true;
      remaining_ = size + 2;
    }
  }

  [[nodiscard]] std::string take() { return std::move(body_); }

 private:
  static size_t _chunkSize(std::string_view sizeText) {
    size_t size = 0;
    size_t digits = 0;
    for (char c : sizeText) {
      int v = -1;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      if (v < 0) break;
      if (++digits > 8) throw ClashError::badReply();
      size = size * 16 + static_cast<size_t>(v);
    }
    if (digits == 0) throw ClashError::badReply();
    return size;
  }

  std::string body_;
  size_t pos_ = 0;        // start of the next size line or chunk
  size_t scanFrom_ = 0;   // where the search for the size line's end resumes
  size_t remaining_ = 0;  // of the current chunk's data with its line break
};

}  // namespace

std::string ClashClient::request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body) const {
  if (port_ < 0 || port_ > 65535 || path.empty() || path[0] != '/' ||
      path.find_first_of(" \r\n") != std::string::npos) {
    throw ClashError::transport("bad url " + path);
  }
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\nAccept: */*\r\n";
  if (body) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  if (!secret_.empty()) out += "Authorization: Bearer " + secret_ + "\r\n";
  out += "\r\n";
  if (body) out += *body;

  Connection connection(port_, cancellation_);
  // The port may have been taken by another local user before the core bound it; the secret
  // goes only to a peer owned by root (the daemon's core) or by this user.
  if (auto refusal = untrustedLoopbackPeer(connection.fd())) {
    throw ClashError::transport(*refusal);
  }
  connection.writeAll(out);

  std::string in;
  size_t headEnd = std::string::npos;
  bool open = true;
  while (headEnd == std::string::npos) {
    if (!open) throw ClashError::http(0);
    // The search resumes just before the new bytes: only they can complete the blank line.
    const size_t scanFrom = in.size() >= 3 ? in.size() - 3 : 0;
    open = connection.readSome(in);
    headEnd = in.find("\r\n\r\n", scanFrom);
    if (headEnd == std::string::npos && in.size() > 65536) throw ClashError::http(0);
  }
  const Head head = parseHead(in.substr(0, headEnd));
  if (head.status == 0) throw ClashError::http(0);
  if (head.status < 200 || head.status > 299) throw ClashError::http(head.status);
  std::string raw = in.substr(headEnd + 4);
  if (method == "HEAD" || head.status == 204 || head.status == 304) return {};
  ChunkDecoder chunks;
  while (true) {
    if (head.chunked) {
      if (chunks.advance(raw)) return chunks.take();
    } else if (head.contentLength && raw.size() >= *head.contentLength) {
      raw.resize(*head.contentLength);
      return raw;
    }
    if (!open) {
      if (head.chunked || head.contentLength) throw ClashError::transport("reply cut short");
      return raw;  // delimited by the end of the connection
    }
    open = connection.readSome(raw);
  }
}

ClashTotals ClashClient::totals() const {
  const std::string body = request("GET", "/connections");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(e.what());
  }
  if (!value.is_object()) throw ClashError::badReply();
  auto total = [&](const char* name) -> int64_t {
    auto it = value.find(name);
    if (it == value.end() || !it->is_number()) throw ClashError::badReply();
    if (it->is_number_float()) {
      const double d = it->get<double>();
      // Outside the signed 64-bit range the conversion would be undefined.
      if (!(d > -9.2e18 && d < 9.2e18)) throw ClashError::badReply();
      return static_cast<int64_t>(d);
    }
    return it->get<int64_t>();
  };
  return {total("uploadTotal"), total("downloadTotal")};
}

}  // namespace karvo::engine
