// The request service; see service.h.
#include "service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "connection_slots.h"
#include "log.h"
#include "os_error.h"
#include "unique_fd.h"

namespace ostrel {

namespace {

Response refusal(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

void logRefusal(RefusalLog* refusals, uint32_t uid, const std::string& message) {
  if (refusals) {
    refusals->write(uid, message);
  } else {
    logLine(message);
  }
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

// One connection: its socket, its user and what it is served with.
struct Connection {
  UniqueFd fd;
  uint32_t uid;
  Runner* runner;
  const Admission* admission;
  const ServiceLimits* limits;
  RefusalLog* refusals;
  ConnectionSlots* slots;
};

// Answers one line; false when the answer could not be written.
bool answer(const Connection& c, std::string_view line, const Peer& peer,
            const LineSource& source) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string out =
      encodeResponse(dispatch(line, *c.runner, *c.admission, peer, source, c.refusals));
  out.push_back('\n');
  return sendAll(c.fd.get(), out);
}

// One read of the connection with the writer of the bytes read. `writer` is 0 when the kernel
// passed no credentials (or the writer's pid is not visible here).
ssize_t receive(int fd, char* data, size_t size, uint32_t* writer) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC: descriptors a client passes along (they do not fit the buffer and are
  // dropped by the kernel) must never leak into the core.
  const ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  *writer = 0;
  if (r <= 0) return r;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS &&
        cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(cm), sizeof cred);
      *writer = cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0;
    }
  }
  return r;
}

void serveConnection(Connection& c) {
  Peer peer;
  Result<Peer> identity = c.admission->peerIdentity(c.fd.get());
  if (identity) {
    peer = identity.value();
  } else {
    logRefusal(c.refusals, c.uid, "peer identity: " + identity.error().message());
  }
  const uint32_t connecting = peer.token ? (*peer.token)[5] : 0;

  // The buffer holds the unanswered rest of the input: [start, end). It starts small and grows
  // to kMaxLineWithFeed only for long lines.
  std::vector<char> buf(kInitialReadBuffer);
  size_t start = 0;
  size_t end = 0;
  size_t scanned = 0;  // bytes of [start, end) known to hold no line feed
  // Writers are tracked in stream offsets: a line is foreign when any byte of it came after
  // `foreignEnd` was last moved, i.e. when a read from another writer ended inside or after it.
  uint64_t consumed = 0;    // stream offset of buf[start]
  uint64_t foreignEnd = 0;  // stream offset just after the last byte of another writer
  uint32_t foreignWriter = 0;
  auto lineSource = [&] {
    LineSource source;
    source.uid = c.uid;
    source.byConnectingProcess = connecting != 0 && foreignEnd <= consumed;
    source.foreignWriter = foreignWriter;
    return source;
  };
  auto deadline = std::chrono::steady_clock::now() + c.limits->idleLimit;
  while (true) {
    char* nl =
        static_cast<char*>(std::memchr(buf.data() + start + scanned, '\n', end - start - scanned));
    if (nl) {
      size_t lineEnd = static_cast<size_t>(nl - buf.data());
      std::string_view line(buf.data() + start, lineEnd - start);
      if (!answer(c, line, peer, lineSource())) break;
      consumed += lineEnd + 1 - start;
      start = lineEnd + 1;
      scanned = 0;
      if (start == end) {
        start = end = 0;
        if (buf.size() > kInitialReadBuffer) std::vector<char>(kInitialReadBuffer).swap(buf);
      }
      deadline = std::chrono::steady_clock::now() + c.limits->idleLimit;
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
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;  // idle too long: closed without an answer
    pollfd p{c.fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;  // the deadline check above ends it
    uint32_t writer = 0;
    ssize_t r = receive(c.fd.get(), buf.data() + end, buf.size() - end, &writer);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of stream: a last line without its line feed is still a request.
      if (r == 0 && end > start) {
        (void)answer(c, std::string_view(buf.data() + start, end - start), peer, lineSource());
      }
      break;
    }
    if (writer == 0 || writer != connecting) {
      foreignEnd = consumed + (end - start) + static_cast<uint64_t>(r);
      foreignWriter = writer;
    }
    end += static_cast<size_t>(r);
  }
}

void* connectionThread(void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  serveConnection(*c);
  const uint32_t uid = c->uid;
  ConnectionSlots* slots = c->slots;
  delete c;  // closes the socket before the slot is given back
  slots->release(uid);
  return nullptr;
}

}  // namespace

Response dispatch(std::string_view line, Runner& runner, const Admission& admission,
                  const Peer& peer, const LineSource& source, RefusalLog* refusals) {
  std::optional<Request> decoded = decodeRequest(line);
  if (!decoded) return refusal("bad request");
  const Request& request = *decoded;

  if (request.op == "stop" || request.op == "start" || request.op == "update") {
    // The client check judges the process that connected; a line written by any other process
    // (a child that inherited the connection, say) is not its request.
    if (!source.byConnectingProcess) {
      const uint32_t connecting = peer.token ? (*peer.token)[5] : 0;
      logRefusal(refusals, source.uid,
                 request.op + " refused: request written by pid " +
                     std::to_string(source.foreignWriter) + ", not by the connecting pid " +
                     std::to_string(connecting));
      return refusal("client is not the KARVO app");
    }
    if (MaybeError refused = admission.verifyClient(peer)) {
      logRefusal(refusals, source.uid, request.op + " refused: " + refused->message());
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

void handle(int fd, uint32_t uid, Runner& runner, const Admission& admission,
            const ServiceLimits& limits, RefusalLog& refusals) {
  ConnectionSlots unlimited(SIZE_MAX);
  Connection c{UniqueFd(fd), uid, &runner, &admission, &limits, &refusals, &unlimited};
  serveConnection(c);
}

Error serve(int listenFd, Runner& runner, const Admission& admission, const ServiceLimits& limits,
            RefusalLog& refusals) {
  // Lives as long as the connection threads, which may outlast a failed accept loop.
  auto* slots = new ConnectionSlots(limits.connectionsPerUid);
  auto backoff = std::chrono::milliseconds(0);
  while (true) {
    UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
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

    // The user is known from the kernel at once; a socket whose peer cannot be read counts as
    // one user of its own (uid -1), capped like any other.
    ucred cred{};
    socklen_t len = sizeof cred;
    uint32_t uid = UINT32_MAX;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      uid = cred.uid;
    }
    if (!slots->tryAcquire(uid)) {
      refusals.write(uid, "connection refused: uid " + std::to_string(uid) + " has " +
                              std::to_string(limits.connectionsPerUid) + " connections open");
      continue;  // closed at once
    }
    auto* c = new Connection{std::move(fd), uid, &runner, &admission, &limits, &refusals, slots};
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
      delete c;
      slots->release(uid);
    }
  }
}

}  // namespace ostrel
