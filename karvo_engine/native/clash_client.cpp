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
#include <memory>
#include <string_view>

#include "cancellation.h"
#include "net/loopback_peer.h"
#include "system_text.h"

namespace karvo::engine {

using Clock = std::chrono::steady_clock;

// One connection to the control API, with the one overall deadline of the exchange.
class ClashConnection {
 public:
  ClashConnection(int port, Cancellation* cancellation)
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

  // Appends what has arrived, up to `limit` bytes, without waiting and without the deadline
  // (a stream outlives it); false at the end of the stream.
  bool readAvailable(std::string& into, size_t limit) {
    size_t got = 0;
    while (got < limit) {
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, std::min(sizeof buf, limit - got), 0);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      throw ClashError::transport("read: " + systemErrorText(errno));
    }
    return true;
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

namespace {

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

}  // namespace

// Decodes a chunked body byte by byte as it arrives: each byte is looked at once, however thinly
// the bytes are spread over reads, and nothing but the decoded data is kept, so a stream that
// never ends costs no more memory than its pending line.
class ClashChunkStream {
 public:
  static constexpr size_t kMaxSizeLine = 1024;

  // Decodes from `in` into `out` and returns how many bytes of `in` it used: all of them, or
  // fewer when the body ended (the rest belongs to what follows on the connection).
  size_t feed(std::string_view in, std::string& out) {
    size_t i = 0;
    while (i < in.size() && state_ != State::done) {
      const char c = in[i];
      switch (state_) {
        case State::data: {
          const size_t n = std::min(remaining_, in.size() - i);
          out.append(in.data() + i, n);
          i += n;
          remaining_ -= n;
          if (remaining_ == 0) state_ = State::dataCr;
          continue;
        }
        case State::size:
          if (const int v = _hex(c); v >= 0) {
            if (++digits_ > 8) throw ClashError::badReply();
            remaining_ = remaining_ * 16 + static_cast<size_t>(v);
          } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
            state_ = State::extension;
          } else if (digits_ > 0 && c == '\r') {
            state_ = State::sizeLf;
          } else {
            throw ClashError::badReply();
          }
          break;
        case State::extension:
          if (c == '\r') state_ = State::sizeLf;
          break;
        case State::sizeLf:
          if (c != '\n') throw ClashError::badReply();
          state_ = remaining_ == 0 ? State::trailer : State::data;
          digits_ = 0;
          lineLength_ = 0;
          break;
        case State::dataCr:
          if (c != '\r') throw ClashError::badReply();
          state_ = State::dataLf;
          break;
        case State::dataLf:
          if (c != '\n') throw ClashError::badReply();
          state_ = State::size;
          break;
        case State::trailer:
          // Trailer lines are skipped; the empty one ends the body.
          if (c == '\n') {
            if (lineLength_ == 0) state_ = State::done;
            lineLength_ = 0;
          } else if (c != '\r') {
            ++lineLength_;
          }
          break;
        case State::done:
          break;
      }
      if (++sizeLineBytes_ > kMaxSizeLine && state_ != State::data) throw ClashError::badReply();
      if (state_ == State::data || state_ == State::size) sizeLineBytes_ = 0;
      ++i;
    }
    return i;
  }

  [[nodiscard]] bool done() const { return state_ == State::done; }

 private:
  enum class State { size, extension, sizeLf, data, dataCr, dataLf, trailer, done };

  static int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  State state_ = State::size;
  size_t remaining_ = 0;     // the size being read, then what is left of the chunk's data
  size_t digits_ = 0;
  size_t lineLength_ = 0;    // of the trailer line being skipped
  size_t sizeLineBytes_ = 0; // bytes since the last chunk data: size line, extension, trailers
};

namespace {

// Reads the status line and headers of one answer, starting with the bytes in `in`; on return
// `in` holds what followed the blank line. Statuses other than 2xx throw.
Head readHead(ClashConnection& connection, std::string& in) {
  size_t headEnd = std::string::npos;
  size_t scanFrom = 0;
  bool open = true;
  while ((headEnd = in.find("\r\n\r\n", scanFrom)) == std::string::npos) {
    if (in.size() > 65536) throw ClashError::http(0);
    if (!open) throw ClashError::http(0);
    // The search resumes just before the new bytes: only they can complete the blank line.
    scanFrom = in.size() >= 3 ? in.size() - 3 : 0;
    open = connection.readSome(in);
  }
  const Head head = parseHead(in.substr(0, headEnd));
  if (head.status == 0) throw ClashError::http(0);
  if (head.status < 200 || head.status > 299) throw ClashError::http(head.status);
  in.erase(0, headEnd + 4);
  return head;
}

// The body of one answer whose head has been read; `in` holds the bytes already received after
// the head and, on return, those that followed the body (a pipelined answer's first bytes).
std::string readBody(ClashConnection& connection, const Head& head, std::string& in) {
  std::string body;
  ClashChunkStream chunks;
  bool open = true;
  while (true) {
    if (head.chunked) {
      const size_t used = chunks.feed(in, body);
      in.erase(0, used);
      if (body.size() > ClashClient::kMaxReply) throw ClashError::transport("reply too long");
      if (chunks.done()) return body;
    } else if (head.contentLength && in.size() >= *head.contentLength) {
      body = in.substr(0, *head.contentLength);
      in.erase(0, *head.contentLength);
      return body;
    }
    if (!open) {
      if (head.chunked || head.contentLength) throw ClashError::transport("reply cut short");
      body = std::move(in);  // delimited by the end of the connection
      in.clear();
      return body;
    }
    open = connection.readSome(in);
  }
}

std::string requestText(const std::string& method, const std::string& path, int port,
                        const std::string& secret, const std::optional<std::string>& body,
                        bool keepAlive) {
  if (port < 0 || port > 65535 || path.empty() || path[0] != '/' ||
      path.find_first_of(" \r\n") != std::string::npos) {
    throw ClashError::transport("bad url " + path);
  }
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    (keepAlive ? "\r\n" : "\r\nConnection: close\r\n") + "Accept: */*\r\n";
  if (body) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  if (!secret.empty()) out += "Authorization: Bearer " + secret + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

std::unique_ptr<ClashConnection> trustedConnection(int port, Cancellation* cancellation) {
  auto connection = std::make_unique<ClashConnection>(port, cancellation);
  // The port may have been taken by another local user before the core bound it; the secret
  // goes only to a peer owned by root (the daemon's core) or by this user.
  if (auto refusal = untrustedLoopbackPeer(connection->fd())) {
    throw ClashError::transport(*refusal);
  }
  return connection;
}

ClashTotals parseTotals(const std::string& body) {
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

// One line of the traffic stream: {"up": bytes, "down": bytes} moved since the line before.
ClashTotals parseTrafficLine(std::string_view line) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) throw ClashError::badReply();
  auto delta = [&](const char* name) -> int64_t {
    auto it = value.find(name);
    if (it == value.end() || !it->is_number_integer()) throw ClashError::badReply();
    // The core's counters only grow; a negative step would be a counter reset, not traffic.
    return std::max<int64_t>(it->get<int64_t>(), 0);
  };
  return {delta("up"), delta("down")};
}

}  // namespace

std::string ClashClient::request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body) const {
  const std::string out = requestText(method, path, port_, secret_, body, false);
  const auto connection = trustedConnection(port_, cancellation_);
  connection->writeAll(out);
  std::string in;
  const Head head = readHead(*connection, in);
  if (method == "HEAD" || head.status == 204 || head.status == 304) return {};
  return readBody(*connection, head, in);
}

ClashTotals ClashClient::totals() const { return parseTotals(request("GET", "/connections")); }

TrafficStream::TrafficStream(const ClashClient& client) {
  // The totals first, then the stream, which counts its steps from the core's counters as they
  // are when it begins: nothing is counted twice, and what is not counted is only what moves
  // between the two readings (the time of one request on the loopback address, more while the
  // core's host is very busy). The next stream's baseline counts it.
  baseline_ = client.totals();
  connection_ = trustedConnection(client.port(), client.cancellation());
  connection_->writeAll(
      requestText("GET", "/traffic", client.port(), client.secret(), std::nullopt, false));
  lastLine_ = Clock::now();
}

TrafficStream::~TrafficStream() = default;

TrafficDecoder::TrafficDecoder() : chunks_(std::make_unique<ClashChunkStream>()) {}

TrafficDecoder::~TrafficDecoder() = default;

TrafficSteps TrafficDecoder::feed(std::string_view bytes) {
  TrafficSteps steps;
  if (!headRead_) {
    // The search resumes just before the new bytes: only they can complete the blank line.
    const size_t scanFrom = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(bytes);
    const size_t headEnd = head_.find("\r\n\r\n", scanFrom);
    // The same limit whether the head came whole or in pieces.
    if (headEnd == std::string::npos) {
      if (head_.size() >= kMaxHead) throw ClashError::http(0);
      return steps;
    }
    if (headEnd + 4 > kMaxHead) throw ClashError::http(0);
    const Head head = parseHead(head_.substr(0, headEnd));
    if (head.status == 0) throw ClashError::http(0);
    if (head.status < 200 || head.status > 299) throw ClashError::http(head.status);
    // A length would end the stream; only a chunked or an open-ended body goes on.
    if (head.contentLength) throw ClashError::badReply();
    headRead_ = true;
    chunked_ = head.chunked;
    const std::string rest = head_.substr(headEnd + 4);
    head_.clear();
    head_.shrink_to_fit();
    return feed(rest);
  }
  const size_t scanFrom = lines_.size();
  if (chunked_) {
    (void)chunks_->feed(bytes, lines_);  // bytes after the last chunk are not looked at
  } else {
    lines_.append(bytes);
  }
  size_t start = 0;
  for (size_t end = lines_.find('\n', scanFrom); end != std::string::npos;
       end = lines_.find('\n', start)) {
    const std::string_view line = std::string_view(lines_).substr(start, end - start);
    start = end + 1;
    if (line.size() > kMaxLine) throw ClashError::badReply();
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const ClashTotals step = parseTrafficLine(line);
    steps.up += step.up;
    steps.down += step.down;
    ++steps.lines;
  }
  lines_.erase(0, start);
  if (lines_.size() > kMaxLine) throw ClashError::badReply();
  return steps;
}

bool TrafficDecoder::ended() const { return chunked_ && chunks_->done(); }

TrafficStream::Steps TrafficStream::read() {
  std::string bytes;
  bool open = connection_->readAvailable(bytes, kReadLimit);
  const Steps steps = decoder_.feed(bytes);
  if (decoder_.ended()) open = false;
  const auto now = Clock::now();
  if (steps.lines > 0) lastLine_ = now;
  if (!open) throw ClashError::transport("traffic stream ended");
  if (now - lastLine_ > kLineGap) throw ClashError::transport("traffic stream stalled");
  return steps;
}

}  // namespace karvo::engine
