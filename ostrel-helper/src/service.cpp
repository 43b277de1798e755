// The request service's event loop; see service.h.
#include "service.h"

#include <fcntl.h>
#include <malloc.h>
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
  [[nodiscard]] bool answer(Connection& c, std::string line, const LineSource& source);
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
  unlist(c);
  c.deadlineMs = nowMs() + limits_.idleLimit.count();
  c.deadlineEntry = deadlines_.insert(deadlines_.end(), &c);
}

void Loop::unlist(Connection& c) {
  if (c.deadlineEntry) deadlines_.erase(*c.deadlineEntry);
  c.deadlineEntry.reset();
}

void Loop::close(Connection& c) {
  unlist(c);
  const uint32_t uid = c.uid();
  connections_.erase(c.fd());  // closes the socket (and its epoll entry) before the slot goes back
  slots_.release(uid);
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
    ucred cred{};
    socklen_t len = sizeof cred;
    uint32_t uid = UINT32_MAX;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      uid = cred.uid;
    }
    if (!slots_.tryAcquire(uid)) {
      refusals_.write(uid, "connection refused: uid " + std::to_string(uid) + " has " +
                               std::to_string(limits_.connectionsPerUid) + " connections open");
      continue;  // closed at once
    }
    Peer peer;
    bool complete = !admission_.completePeer;
    Result<Peer> identity = admission_.peerIdentity(fd.get());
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
bool Loop::answer(Connection& c, std::string line, const LineSource& source) {
  if (mayBlock(line, runner_)) {
    c.phase = Connection::Phase::busy;
    unlist(c);
    setInterest(c, 0);
    workers_->submit([line = std::move(line), source, peer = c.peer(), complete = c.peerComplete(),
                      fd = c.fd(), completions = completions_, &runner = runner_,
                      &admission = admission_, &refusals = refusals_]() mutable {
      if (!complete) {
        if (MaybeError e = admission.completePeer(peer)) {
          // As a peer that could not be read at all: status works, privileged requests do not.
          refusals.write(source.uid, "peer identity: " + e->message());
          peer = Peer{};
        }
      }
      std::string out = encodeResponse(dispatch(line, runner, admission, peer, source, &refusals));
      out.push_back('\n');
      completions->post({fd, std::move(out), std::move(peer)});
    });
    return true;
  }
  std::string out =
      encodeResponse(dispatch(line, runner_, admission_, c.peer(), source, &refusals_));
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
  while (more && c.phase == Connection::Phase::reading && !c.writing() && !c.ended) {
    LineSource source;
    if (std::optional<std::string> line = c.takeLine(&source)) {
      if (!answer(c, std::move(*line), source)) return close(c);
      continue;
    }
    if (reads++ == kReadsPerTurn) break;
    switch (c.receive()) {
      case Connection::Input::received:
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
          if (!answer(c, std::move(*rest), source)) return close(c);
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
    if (!c.peerComplete()) c.completePeer(std::move(d.peer));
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

  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  while (true) {
    const int n = ::epoll_wait(epoll_.get(), events, kEvents, timeoutMs(nowMs()));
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
      auto it = connections_.find(fd);
      if (it == connections_.end()) continue;
      // The state decides, not the event: a closed connection's fd may already be reused.
      Connection& c = *it->second;
      if (c.phase == Connection::Phase::busy) continue;
      if (c.writing()) {
        const Connection::Output o = c.flush();
        if (o == Connection::Output::failed) {
          close(c);
        } else if (o == Connection::Output::done) {
          serveInput(c);
        }
        continue;
      }
      serveInput(c);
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
