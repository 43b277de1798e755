// The request service; see service.h.
#include "service.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "log.h"
#include "os_error.h"

namespace ostrel {

namespace {

Response refusal(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

bool sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Answers one line; false when the answer could not be written.
bool answer(int fd, std::string_view line, Runner& runner, const Admission& admission,
            const Peer& peer) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out = encodeResponse(dispatch(line, runner, admission, peer));
  out.push_back('\n');
  return sendAll(fd, out);
}

struct Connection {
  int fd;
  Runner* runner;
  const Admission* admission;
};

void* connectionThread(void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  handle(c->fd, *c->runner, *c->admission);
  delete c;
  return nullptr;
}

}  // namespace

Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer) {
  std::optional<Request> decoded = decodeRequest(line);
  if (!decoded) return refusal("bad request");
  const Request& request = *decoded;

  if (request.op == "stop" || request.op == "start" || request.op == "update") {
    if (MaybeError refused = admission.verifyClient(peer)) {
      logLine(request.op + " refused: " + refused->message());
      return refusal("client is not the KARVO app");
    }
  }

  RunningState state = runner.running();
  if (request.op == "start") {
    if (state.running) {
      Response r;
      r.running = true;
      r.pid = state.pid;
      r.error = "already running";
      return r;
    }
    if (request.configPath.empty()) return refusal("bad request");
    if (MaybeError e = runner.start(request.configPath, request.selected, peer)) {
      return refusal(e->message());
    }
    RunningState now = runner.running();
    Response r;
    r.ok = true;
    r.running = now.running;
    r.pid = now.pid;
    return r;
  }
  if (request.op == "status") {
    Response r;
    r.ok = true;
    r.running = state.running;
    r.pid = state.pid;
    r.error = state.lastError;
    r.build = std::string(helperBuild);
    return r;
  }
  if (request.op == "update") return refusal("update is not supported here");
  if (request.op == "stop") {
    if (MaybeError e = runner.stop()) return refusal(e->message());
    Response r;
    r.ok = true;
    return r;
  }
  return refusal("unknown op");
}

void handle(int fd, Runner& runner, const Admission& admission) {
  Peer peer;
  Result<Peer> identity = admission.peerIdentity(fd);
  if (identity) {
    peer = identity.value();
  } else {
    logLine("peer identity: " + identity.error().message());
  }

  // The buffer holds the unanswered rest of the input: [start, end). It starts small and grows
  // to kMaxLineWithFeed only for long lines.
  std::vector<char> buf(kInitialReadBuffer);
  size_t start = 0;
  size_t end = 0;
  size_t scanned = 0;  // bytes of [start, end) known to hold no line feed
  while (true) {
    char* nl =
        static_cast<char*>(std::memchr(buf.data() + start + scanned, '\n', end - start - scanned));
    if (nl) {
      size_t lineEnd = static_cast<size_t>(nl - buf.data());
      std::string_view line(buf.data() + start, lineEnd - start);
      if (!answer(fd, line, runner, admission, peer)) break;
      start = lineEnd + 1;
      scanned = 0;
      if (start == end) start = end = 0;
      continue;
    }
    scanned = end - start;
    if (end == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
      } else if (buf.size() < kMaxLineWithFeed) {
        buf.resize(std::min(buf.size() * 2, kMaxLineWithFeed));
      } else {
        break;  // a line that cannot fit: end the connection without an answer
      }
    }
    ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of stream: a last line without its line feed is still a request.
      if (r == 0 && end > start) {
        (void)answer(fd, std::string_view(buf.data() + start, end - start), runner, admission,
                     peer);
      }
      break;
    }
    end += static_cast<size_t>(r);
  }
  ::close(fd);
}

Error serve(int listenFd, Runner& runner, const Admission& admission) {
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logLine("accept: " + errnoText(err) + "; retrying in " + std::to_string(backoff.count()) +
                "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Error("accept: " + errnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    auto* c = new Connection{fd, &runner, &admission};
    // Connection threads need little stack: buffers live on the heap.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connectionThread, c);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      logLine("serve connection: " + errnoText(rc));
      ::close(fd);
      delete c;
    }
  }
}

}  // namespace ostrel
