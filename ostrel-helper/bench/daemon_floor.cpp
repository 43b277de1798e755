// Load program (not a test): the daemon's status answers against a floor, a plain one-thread
// epoll server that answers every line with the same status reply over a Unix socket of its own.
// Both run as separate processes on the same machine and are measured interleaved (each round
// alternates which goes first), so that the load of a shared machine falls on both alike:
//   one-shot     50 clients, each connecting anew for every request (what the desktop client does)
//   persistent   50 clients, each asking again and again over one connection
// For each round it prints requests per second and server CPU per request (microseconds, from
// /proc) of both, and the ratio daemon/floor; the summary gives the median ratios. On a shared
// machine the CPU per request moves less with the others' load than the rate does. Then it runs
// bursts: 50 clients at once, each making one-shot requests back to back, against the daemon's
// per-user connection cap; a request whose connection is closed without an answer counts as
// refused.
//
// Exits 1 when a median ratio is below 0.8 or a burst request was refused.
// Runs as root (the daemon requires it):
//   ostrel_bench_daemon_floor [ROUNDS=5] [SECONDS_PER_RUN=1.5] [BURSTS=20]
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "helper_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = ostrel::testing;

constexpr int kClients = 50;
constexpr int kBurstClients = 50;
constexpr int kRequestsPerBurstClient = 20;
constexpr double kTarget = 0.8;
const char kStatus[] = "{\"op\":\"status\"}\n";

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A full backlog under load is waited out, as a real client's connect would block.
    if (errno != EAGAIN && errno != EINTR) {
      ::close(fd);
      return -1;
    }
    std::this_thread::yield();
  }
  return fd;
}

// Sends one status request and reads its answer line; false when the server closed first.
bool roundTrip(int fd) {
  if (::send(fd, kStatus, sizeof kStatus - 1, MSG_NOSIGNAL) != sizeof kStatus - 1) return false;
  char buf[512];
  size_t got = 0;
  while (got == 0 || buf[got - 1] != '\n') {
    const ssize_t r = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    if (got == sizeof buf) return false;
  }
  return true;
}

// The floor: accepts, reads, answers each line with `reply`, closes at the end of the stream.
// Nothing else: no peer check, no cap, no parsing.
[[noreturn]] void runFloor(int listenFd, const std::string& reply) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
  std::unordered_map<int, std::string> partial;  // bytes after the last line feed, per connection
  epoll_event events[64];
  char buf[4096];
  while (true) {
    const int n = ::epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd) {
        int c;
        while ((c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EAGAIN) continue;
      bool ok = r > 0;
      if (ok) {
        std::string& rest = partial[fd];
        rest.append(buf, static_cast<size_t>(r));
        size_t lines = 0, nl = 0, from = 0;
        while ((nl = rest.find('\n', from)) != std::string::npos) {
          ++lines;
          from = nl + 1;
        }
        rest.erase(0, from);
        std::string out;
        for (size_t k = 0; k < lines; ++k) out += reply;
        if (!out.empty()) {
          ok = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
        }
      }
      if (!ok) {
        partial.erase(fd);
        ::close(fd);
      }
    }
  }
}

pid_t startFloor(const std::string& path, const std::string& reply) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::perror("floor listen");
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) runFloor(fd, reply);
  ::close(fd);
  return pid;
}

// CPU time (user + system) of a process in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    const size_t end = text.find(' ', pos);
    fields.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // Fields 14 and 15 (utime, stime); fields[0] is field 3.
  return fields.size() > 12 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : -1;
}

struct Run {
  double perSecond = 0;
  double cpuMicrosPerRequest = 0;
  long failed = 0;
};

Run measure(const std::string& path, pid_t server, bool persistent, double seconds) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<bool> stop{false};
  std::latch ready(kClients + 1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      int fd = persistent ? connectTo(path) : -1;
      ready.arrive_and_wait();
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!persistent) fd = connectTo(path);
        if (fd < 0 || !roundTrip(fd)) {
          ++failed;
          if (fd >= 0) ::close(fd);
          fd = -1;
          if (persistent) break;
          continue;
        }
        ++mine;
        if (!persistent) ::close(fd);
      }
      if (persistent && fd >= 0) ::close(fd);
      done += mine;
    });
  }
  ready.arrive_and_wait();
  const long cpu0 = cpuTicks(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : clients) c.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const long cpu1 = cpuTicks(server);
  Run r;
  r.perSecond = static_cast<double>(done.load()) / elapsed;
  r.failed = failed.load();
  const double ticks =
      static_cast<double>(cpu1 - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  r.cpuMicrosPerRequest = done.load() > 0 ? ticks * 1e6 / static_cast<double>(done.load()) : 0;
  return r;
}

// Bursts of clients at once, each making one-shot requests back to back; how many went
// unanswered.
long bursts(const std::string& path, int count) {
  long refused = 0;
  for (int b = 0; b < count; ++b) {
    std::atomic<long> unanswered{0};
    std::latch go(kBurstClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurstClients; ++i) {
      clients.emplace_back([&] {
        go.arrive_and_wait();
        for (int k = 0; k < kRequestsPerBurstClient; ++k) {
          const int fd = connectTo(path);
          if (fd < 0 || !roundTrip(fd)) ++unanswered;
          if (fd >= 0) ::close(fd);
        }
      });
    }
    for (auto& c : clients) c.join();
    if (unanswered > 0) std::printf("  burst %d: %ld refused\n", b + 1, unanswered.load());
    refused += unanswered;
  }
  return refused;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double seconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 1.5;
  const int burstCount = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;
  if (::geteuid() != 0) {
    std::fputs("daemon_floor: needs root\n", stderr);
    return 2;
  }
  t::TempDir root;
  t::prepareRoot(root.path(), t::selfExecutable());
  t::HelperProcess helper(root.path());
  if (!helper.ready()) return 2;
  const std::string reply = t::request(helper.socketPath(), R"({"op":"status"})") + "\n";
  const std::string floorPath = root.path() + "/floor.sock";
  const pid_t floor = startFloor(floorPath, reply);
  if (floor <= 0) return 2;

  std::printf("load average before: %s\nreply: %s", loadAverage().c_str(), reply.c_str());
  std::printf("%-10s %5s %12s %12s %7s %10s %10s\n", "shape", "round", "floor req/s",
              "daemon req/s", "ratio", "floor us", "daemon us");
  bool ok = true;
  for (const bool persistent : {false, true}) {
    const char* shape = persistent ? "persistent" : "one-shot";
    std::vector<double> ratios;
    std::vector<double> costRatios;  // server CPU per request, floor / daemon
    for (int r = 0; r < rounds; ++r) {
      Run f, d;
      if (r % 2 == 0) {
        f = measure(floorPath, floor, persistent, seconds);
        d = measure(helper.socketPath(), helper.pid(), persistent, seconds);
      } else {
        d = measure(helper.socketPath(), helper.pid(), persistent, seconds);
        f = measure(floorPath, floor, persistent, seconds);
      }
      const double ratio = f.perSecond > 0 ? d.perSecond / f.perSecond : 0;
      ratios.push_back(ratio);
      if (d.cpuMicrosPerRequest > 0) {
        costRatios.push_back(f.cpuMicrosPerRequest / d.cpuMicrosPerRequest);
      }
      std::printf("%-10s %5d %12.0f %12.0f %7.2f %10.1f %10.1f%s\n", shape, r + 1, f.perSecond,
                  d.perSecond, ratio, f.cpuMicrosPerRequest, d.cpuMicrosPerRequest,
                  f.failed + d.failed > 0 ? "  (failed requests)" : "");
      if (d.failed > 0) ok = false;
    }
    const double m = median(ratios);
    std::printf("%-10s median ratio %.2f (target >= %.1f): %s; server CPU per request, "
                "floor/daemon: %.2f\n",
                shape, m, kTarget, m >= kTarget ? "holds" : "does NOT hold", median(costRatios));
    if (m < kTarget) ok = false;
  }

  const long refused = bursts(helper.socketPath(), burstCount);
  std::printf("bursts: %d of %d clients x %d one-shot requests, %ld refused: %s\n", burstCount,
              kBurstClients, kRequestsPerBurstClient, refused,
              refused == 0 ? "holds" : "does NOT hold");
  if (refused > 0) ok = false;
  std::printf("load average after: %s\n", loadAverage().c_str());

  ::kill(floor, SIGKILL);
  ::waitpid(floor, nullptr, 0);
  return ok ? 0 : 1;
}
