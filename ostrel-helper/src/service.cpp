// The request service's event loop; see service.h.
#include "service.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "connection_slots.h"
#include "log.h"
#include "os_error.h"
#include "request_workers.h"
#include "unique_fd.h"

namespace ostrel {

namespace {

// Reads of one connection per wake-up: enough to take in a whole line of the longest length in
// one turn (1 KiB doubling to 64 KiB), so that long lines are answered and their buffers given back
// one connection after another rather than all growing at once; few enough that one busy client
// cannot hold up the others.
constexpr int kReadsPerTurn = 16;
// Connections accepted per wake-up before the others get their turn.
constexpr int kAcceptsPerTurn = 64;
// Events taken per wait.
constexpr int kEventsPerWait = 64;
// What a connection waits for while its request is with a worker: only the hang-up (always
// reported by epoll; asked for explicitly so that the connection stays registered).
constexpr uint32_t kHangUpOnly = EPOLLHUP;
// A worker thread with nothing to do for this long ends.
constexpr std::chrono::seconds kWorkerQuiet{10};
// Once this many connections were open at once and all but one have gone, the allocator gives
// the freed pages back to the system: the heap of a burst would otherwise stay resident.
constexpr size_t kTrimAfterConnections = 64;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers made by the workers, handed back to the loop. Shared with the jobs, so that a job that
// ends after the loop has gone touches nothing that is gone.
struct Completions {
  struct Done {
    int fd;              // the connection's
    std::string answer;  // the answer line
    Peer peer;           // the peer as completed for the request
    bool peerWasComplete;  // nothing about the peer was read for the request
  };
  std::mutex mu;
  std::vector<Done> done;
  UniqueFd event;  // eventfd the loop waits on

  void post(Done d) {
    {
      std::lock_guard<std::mutex> lock(mu);
      done.push_back(std::move(d));
    }
    const uint64_t one = 1;
    while (::write(event.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

class Loop {
 public:
  Loop(int listenFd, Runner& runner, const Admission& admission, const ServiceLimits& limits,
       RefusalLog& refusals, std::vector<ServiceTimer> timers, std::vector<ServiceWatch> watches)
      : listenFd_(listenFd),
        runner_(runner),
        admission_(admission),
        limits_(limits),
        refusals_(refusals),
        watches_(std::move(watches)),
        slots_(limits.connectionsPerUid),
        // Jobs may outlast a loop that returned: the pool lives as long as the process.
        workers_(new RequestWorkers(limits.workers, kWorkerQuiet)),
        completions_(std::make_shared<Completions>()) {
    for (ServiceTimer& t : timers) timers_.push_back({t.interval, std::move(t.run), 0});
  }

  Error run();

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::function<void()> run;
    int64_t dueMs;
  };

  void add(int fd) const;
  void setInterest(Connection& c, uint32_t events) const;
  void touch(Connection& c);
  void unlist(Connection& c);
  void close(Connection& c);
  [[nodiscard]] MaybeError acceptSome();
  void serveInput(Connection& c);
  [[nodiscard]] bool answer(Connection& c, std::string_view line, const LineSource& source);
  void onEvent(int fd, uint32_t events);
  void peerGone(Connection& c);
  void settle();
  void finish(Connection& c);
  void takeCompletions();
  [[nodiscard]] int timeoutMs(int64_t now) const;

  const int listenFd_;
  Runner& runner_;
  const Admission& admission_;
  const ServiceLimits& limits_;
  RefusalLog& refusals_;
  std::vector<Timer> timers_;
  std::vector<ServiceWatch> watches_;
  ConnectionSlots slots_;
  RequestWorkers* workers_;
  std::shared_ptr<Completions> completions_;
  UniqueFd epoll_;

  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  // Connections waiting for their client, earliest idle deadline first: every deadline is "now
  // plus the idle limit" when it is set, so appending keeps the order.
  std::list<Connection*> deadlines_;
  std::chrono::milliseconds backoff_{0};
  int64_t acceptResumeMs_ = -1;  // >= 0 while accepting is paused by a shortage
  size_t busiest_ = 0;           // most connections open at once since the last trim
};

void Loop::add(int fd) const {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Loop::setInterest(Connection& c, uint32_t events) const {
  if (c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd();
  const int op = c.interest == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_.get(), op, c.fd(), &ev) != 0) {
    logLine("karvo-helper: epoll_ctl: " + errnoText(errno));
  }
  c.interest = events;
}

void Loop::touch(Connection& c) {
  c.deadlineMs = nowMs() + limits_.idleLimit.count();
  // A listed connection's entry moves to the end (no allocation for each answered line).
  if (c.deadlineEntry) {
    deadlines_.splice(deadlines_.end(), deadlines_, *c.deadlineEntry);
  } else {
    c.deadlineEntry = deadlines_.insert(deadlines_.end(), &c);
  }
}

void Loop::unlist(Connection& c) {
  if (c.deadlineEntry) deadlines_.erase(*c.deadlineEntry);
  c.deadlineEntry.reset();
}

void Loop::close(Connection& c) {
  unlist(c);
  const uint32_t uid = c.uid();
  const bool counted = c.counted;
  connections_.erase(c.fd());  // closes the socket (and its epoll entry) before the slot goes back
  if (counted) {
    slots_.release(uid);
  } else {
    slots_.releaseClosed(uid);
  }
  if (connections_.size() <= 1 && busiest_ >= kTrimAfterConnections) {
    busiest_ = connections_.size();
    ::malloc_trim(0);
  }
}

MaybeError Loop::acceptSome() {
  for (int n = 0; n < kAcceptsPerTurn; ++n) {
    UniqueFd fd(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
        logLine("accept: " + errnoText(err) + "; retrying in " + std::to_string(backoff_.count()) +
                "ms");
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
        acceptResumeMs_ = nowMs() + backoff_.count();
        return std::nullopt;
      }
      return Error("accept: " + errnoText(err));
    }
    backoff_ = std::chrono::milliseconds(0);

    // The user is known from the kernel at once; a socket whose peer cannot be read counts as
    // one user of its own (uid -1), capped like any other.
    Result<Peer> identity = admission_.peerIdentity(fd.get());
    const uint32_t uid = identity ? identity.value().uid : UINT32_MAX;
    // Only open connections count: the ends of connections that clients have closed but whose
    // events this loop has not taken yet are taken first. A client that closes and connects
    // again at once is otherwise still counted twice.
    if (!slots_.tryAcquire(uid) && (settle(), !slots_.tryAcquire(uid))) {
      refusals_.write(uid, "connection refused: uid " + std::to_string(uid) + " has " +
                               std::to_string(limits_.connectionsPerUid) + " connections open");
      continue;  // closed at once
    }
    Peer peer;
    bool complete = !admission_.completePeer;
    if (identity) {
      peer = std::move(identity.value());
    } else {
      refusals_.write(uid, "peer identity: " + identity.error().message());
      complete = true;  // served with the empty peer
    }
    const int key = fd.get();
    auto c = std::make_unique<Connection>(std::move(fd), uid, std::move(peer), complete);
    Connection& added = *c;
    connections_.emplace(key, std::move(c));
    busiest_ = std::max(busiest_, connections_.size());
    touch(added);
    // A client writes its request right after connecting: it is often there already.
    serveInput(added);
  }
  return std::nullopt;
}

// Answers one line: at once when it cannot block, else on a worker while the connection waits.
// False when the answer could not be written (the caller closes the connection).
bool Loop::answer(Connection& c, std::string_view line, const LineSource& source) {
  std::optional<Request> request = decodeRequest(line);
  if (mayBlock(request, runner_)) {
    c.phase = Connection::Phase::busy;
    unlist(c);
    // Only a hang-up is reported while the request runs (see peerGone).
    setInterest(c, kHangUpOnly);
    Peer peer = c.peer();
    const bool complete = c.peerComplete() || !isPrivileged(request);
    // What only the socket tells is read here: the job must not touch the connection's socket.
    if (!complete && admission_.pinPeer) admission_.pinPeer(c.fd(), peer);
    workers_->submit([request = std::move(request), source, peer = std::move(peer), complete,
                      fd = c.fd(), completions = completions_, &runner = runner_,
                      &admission = admission_, &refusals = refusals_]() mutable {
      if (!complete) {
        if (MaybeError e = admission.completePeer(peer)) {
          // As a peer that could not be read at all: status works, privileged requests do not.
          refusals.write(source.uid, "peer identity: " + e->message());
          Peer unknown;
          unknown.pid = peer.pid;
          peer = std::move(unknown);
        }
      }
      std::string out =
          encodeResponse(dispatch(request, runner, admission, peer, source, &refusals));
      out.push_back('\n');
      completions->post({fd, std::move(out), std::move(peer), complete});
    });
    return true;
  }
  std::string out =
      encodeResponse(dispatch(request, runner_, admission_, c.peer(), source, &refusals_));
  out.push_back('\n');
  touch(c);
  return c.queueAnswer(std::move(out)) != Connection::Output::failed;
}

// Takes in what the client sent and answers its complete lines until the connection has to wait
// (for input, for the socket to take the answer, or for a worker). May close `c`: the caller
// must not touch it afterwards.
void Loop::serveInput(Connection& c) {
  int reads = 0;
  bool more = true;
  bool drained = false;  // the last read found the socket (most likely) empty
  while (more && c.phase == Connection::Phase::reading && !c.writing() && !c.ended) {
    LineSource source;
    if (std::optional<std::string> line = c.takeLine(&source)) {
      if (!answer(c, *line, source)) return close(c);
      continue;
    }
    if (drained || reads++ == kReadsPerTurn) break;
    switch (c.receive()) {
      case Connection::Input::received:
        break;
      case Connection::Input::receivedShort:
        drained = true;
        break;
      case Connection::Input::wouldBlock:
        more = false;
        break;
      case Connection::Input::failed:
        return close(c);
      case Connection::Input::ended:
        // A last line without its line feed is still a request.
        c.ended = true;
        if (std::optional<std::string> rest = c.takeRest(&source)) {
          if (!answer(c, *rest, source)) return close(c);
        }
        break;
    }
  }
  finish(c);
}

// Sets what the connection waits for next; closes it when nothing is left to do.
void Loop::finish(Connection& c) {
  if (c.phase == Connection::Phase::busy) return;
  if (c.writing()) return setInterest(c, EPOLLOUT);
  if (c.ended) return close(c);
  setInterest(c, EPOLLIN);
}

void Loop::takeCompletions() {
  uint64_t count = 0;
  while (::read(completions_->event.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<Completions::Done> done;
  {
    std::lock_guard<std::mutex> lock(completions_->mu);
    done.swap(completions_->done);
  }
  for (Completions::Done& d : done) {
    auto it = connections_.find(d.fd);
    if (it == connections_.end()) continue;  // a busy connection is never closed; kept for safety
    Connection& c = *it->second;
    c.phase = Connection::Phase::reading;
    if (!c.peerComplete() && !d.peerWasComplete) c.completePeer(std::move(d.peer));
    touch(c);
    if (c.queueAnswer(std::move(d.answer)) == Connection::Output::failed) {
      close(c);
      continue;
    }
    if (c.writing()) {
      finish(c);
    } else {
      serveInput(c);
    }
  }
}

// One connection's readiness. The state decides, not the event: a closed connection's fd may
// already be reused.
void Loop::onEvent(int fd, uint32_t events) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.phase == Connection::Phase::busy) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) peerGone(c);
    return;
  }
  if (c.writing()) {
    const Connection::Output o = c.flush();
    if (o == Connection::Output::failed) {
      close(c);
    } else if (o == Connection::Output::done) {
      serveInput(c);
    }
    return;
  }
  serveInput(c);
}

// The client of a connection whose request is still with a worker has closed it: nobody can read
// the answer, so the connection no longer counts against its user's cap. It stays until the
// request is done (the request still runs, as if the client had waited), then closes when its
// answer cannot be written. Such connections are capped per user as well, so that closing
// connections with running requests cannot pile up work without bound.
void Loop::peerGone(Connection& c) {
  // Confirmed on the socket itself: the event may be left over from an earlier connection that
  // had the same descriptor.
  pollfd p{c.fd(), 0, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR)) == 0) return;
  setInterest(c, 0);  // the hang-up stays; reported again it would only wake the loop
  if (c.counted && slots_.releaseToClosed(c.uid())) c.counted = false;
}

// Takes the events already waiting on the connections without waiting for more, above all the
// ends of connections their clients have closed.
void Loop::settle() {
  epoll_event events[kEventsPerWait];
  const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, 0);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    // The loop's own descriptors are reported again at its next wait.
    if (fd == listenFd_ || fd == completions_->event.get()) continue;
    if (std::any_of(watches_.begin(), watches_.end(),
                    [fd](const ServiceWatch& w) { return w.fd == fd; })) {
      continue;
    }
    onEvent(fd, events[i].events);
  }
}

int Loop::timeoutMs(int64_t now) const {
  int64_t next = INT64_MAX;
  if (!deadlines_.empty()) next = deadlines_.front()->deadlineMs;
  if (acceptResumeMs_ >= 0) next = std::min(next, acceptResumeMs_);
  for (const Timer& t : timers_) next = std::min(next, t.dueMs);
  if (next == INT64_MAX) return -1;
  return static_cast<int>(std::clamp<int64_t>(next - now, 0, INT_MAX));
}

Error Loop::run() {
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Error("epoll: " + errnoText(errno));
  completions_->event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!completions_->event.valid()) return Error("eventfd: " + errnoText(errno));
  // The loop must never wait in accept: a client may give up between readiness and the call.
  const int flags = ::fcntl(listenFd_, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error("accept: " + errnoText(errno));
  }
  add(listenFd_);
  add(completions_->event.get());
  for (const ServiceWatch& w : watches_) add(w.fd);
  for (Timer& t : timers_) t.dueMs = nowMs() + t.interval.count();

  epoll_event events[kEventsPerWait];
  while (true) {
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeoutMs(nowMs()));
    if (n < 0 && errno != EINTR) return Error("epoll: " + errnoText(errno));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd_) {
        if (MaybeError e = acceptSome()) return *e;
        continue;
      }
      if (fd == completions_->event.get()) {
        takeCompletions();
        continue;
      }
      auto watch = std::find_if(watches_.begin(), watches_.end(),
                                [fd](const ServiceWatch& w) { return w.fd == fd; });
      if (watch != watches_.end()) {
        watch->run();
        continue;
      }
      onEvent(fd, events[i].events);
    }

    const int64_t now = nowMs();
    while (!deadlines_.empty() && deadlines_.front()->deadlineMs <= now) {
      close(*deadlines_.front());  // idle too long: closed without an answer
    }
    if (acceptResumeMs_ >= 0 && acceptResumeMs_ <= now) {
      acceptResumeMs_ = -1;
      add(listenFd_);
    }
    for (Timer& t : timers_) {
      if (t.dueMs > now) continue;
      t.dueMs = now + t.interval.count();
      t.run();
    }
  }
}

}  // namespace

Error serve(int listenFd, Runner& runner, const Admission& admission, const ServiceLimits& limits,
            RefusalLog& refusals, std::vector<ServiceTimer> timers,
            std::vector<ServiceWatch> watches) {
  Loop loop(listenFd, runner, admission, limits, refusals, std::move(timers), std::move(watches));
  return loop.run();
}

}  // namespace ostrel
