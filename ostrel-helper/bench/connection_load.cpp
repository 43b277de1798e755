// Load program (not a test): ostrel-helper-dev under a temporary root holds 1,000 concurrent
// connections from ten users, 100 each (the daemon caps connections per user): 40 idle, 30
// dripping one byte a second, 15 sending lines of exactly the longest admitted length and 15
// sending lines one byte over it, each sender again once a second. Meanwhile this program, the
// trusted client, asks for status over a new connection every 50 ms and starts and stops the
// core halfway through. Everything stays on the daemon's unix socket and ends after DURATION.
//
// Reports status latency (p50, p99, max), the daemon's resident memory (idle before, peak during,
// after), its descriptor and thread counts, and exits 1 when a status failed or took over 100 ms
// at the 99th percentile, the start or stop failed, or the descriptors did not come back.
//
// Runs as root (the daemon requires it): ostrel_bench_connection_load [DURATION_S=40]
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "helper_support.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = ostrel::testing;

constexpr int kUsers = 10;
constexpr int kPerUser = 100;
constexpr uid_t kFirstUid = 61000;
constexpr int kIdle = 40, kDrippers = 30, kUnder = 15;  // the rest send over-long lines

int connectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EAGAIN &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A line of `length` bytes before its line feed that is a valid status request.
std::string statusLine(size_t length) {
  std::string line = R"({"op":"status")";
  line.append(length - line.size() - 1, ' ');
  line += "}\n";
  return line;
}

enum class Kind { idle, dripper, under, over };

struct Conn {
  Kind kind;
  int fd = -1;
  std::string out;  // bytes still to send
  size_t sent = 0;
  size_t dripAt = 0;
};

// One user's share, in a child process of its own that has given up root.
[[noreturn]] void runUser(int index, const std::string& socketPath, gid_t socketGroup,
                          Clock::time_point end) {
  const uid_t uid = kFirstUid + static_cast<uid_t>(index);
  if (::setgroups(1, &socketGroup) != 0 || ::setgid(socketGroup) != 0 || ::setuid(uid) != 0) {
    std::perror("drop root");
    ::_exit(3);
  }
  static const std::string kUnderLine = statusLine(ostrel::kMaxLineWithFeed - 1);
  static const std::string kOverLine = statusLine(ostrel::kMaxLineWithFeed);
  static const std::string kDrip = "{\"op\":\"status\"}\n";
  std::vector<Conn> conns(kPerUser);
  for (int i = 0; i < kPerUser; ++i) {
    conns[i].kind = i < kIdle                        ? Kind::idle
                    : i < kIdle + kDrippers          ? Kind::dripper
                    : i < kIdle + kDrippers + kUnder ? Kind::under
                                                     : Kind::over;
  }
  auto nextSecond = Clock::now();
  char sink[65536];
  while (Clock::now() < end) {
    const bool tick = Clock::now() >= nextSecond;
    if (tick) nextSecond += 1s;
    std::vector<pollfd> fds;
    for (Conn& c : conns) {
      if (c.fd < 0) {
        c.fd = connectTo(socketPath);
        c.out.clear();
        c.sent = 0;
      }
      if (c.fd < 0) continue;
      if (tick) {
        if (c.kind == Kind::dripper) {
          c.out += kDrip[c.dripAt++ % kDrip.size()];
        } else if ((c.kind == Kind::under || c.kind == Kind::over) && c.sent == c.out.size()) {
          c.out = c.kind == Kind::under ? kUnderLine : kOverLine;
          c.sent = 0;
        }
      }
      short events = POLLIN;
      if (c.sent < c.out.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    ::poll(fds.data(), fds.size(), 50);
    size_t at = 0;
    for (Conn& c : conns) {
      if (c.fd < 0) continue;
      const pollfd& p = fds[at++];
      bool closed = (p.revents & (POLLHUP | POLLERR)) != 0;
      if (p.revents & POLLIN) {
        ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
      }
      if (!closed && (p.revents & POLLOUT) && c.sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) closed = true;
        if (c.kind == Kind::dripper && c.sent == c.out.size()) {
          c.out.clear();
          c.sent = 0;
        }
      }
      if (closed) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
  }
  ::_exit(0);
}

long statusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

long descriptorCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int duration = argc > 1 ? std::max(10, std::atoi(argv[1])) : 40;
  if (::geteuid() != 0) {
    std::fputs("connection_load: needs root\n", stderr);
    return 2;
  }
  t::TempDir root;
  t::prepareRoot(root.path(), t::selfExecutable());
  if (!std::filesystem::exists(root.path() + "/etc/trusted-client.json")) return 2;
  // The other users reach the socket through the root's folders (made private by TempDir).
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root.path() + "/run").c_str(), 0755);
  t::TempDir home(t::homeDirectory(), ".ostrel-load");
  const std::string config = std::filesystem::canonical(home.path()).string() + "/config.json";
  t::writeFile(config, t::minimalConfig(t::freeLoopbackPort()), 0600);

  t::HelperProcess helper(root.path());
  if (!helper.ready()) return 2;
  const pid_t daemon = helper.pid();
  const std::string socketPath = helper.socketPath();
  struct stat sock {};
  if (::stat(socketPath.c_str(), &sock) != 0) return 2;
  std::this_thread::sleep_for(1s);  // settled after its start-up
  const long idleRss = statusField(daemon, "VmRSS:");
  const long idleFds = descriptorCount(daemon);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(duration);
  std::vector<pid_t> users;
  for (int i = 0; i < kUsers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) runUser(i, socketPath, sock.st_gid, end);
    users.push_back(pid);
  }

  std::atomic<bool> stopSampling{false};
  long peakRss = 0, peakFds = 0, peakThreads = 0;
  std::thread sampler([&] {
    while (!stopSampling) {
      peakRss = std::max(peakRss, statusField(daemon, "VmRSS:"));
      peakFds = std::max(peakFds, descriptorCount(daemon));
      peakThreads = std::max(peakThreads, statusField(daemon, "Threads:"));
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<double> latencies;
  int failures = 0;
  bool startStopOk = false;
  std::string startStopText;
  bool startStopDone = false;
  while (Clock::now() < end) {
    const auto asked = Clock::now();
    const std::string answer = t::request(socketPath, R"({"op":"status"})", 2s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    if (answer.find(R"("ok":true)") == std::string::npos) {
      ++failures;
    } else {
      latencies.push_back(ms);
    }
    if (!startStopDone && Clock::now() >= start + std::chrono::seconds(duration / 2)) {
      startStopDone = true;
      const auto s0 = Clock::now();
      const std::string started = t::request(socketPath, t::startRequest(config), 10s);
      const std::string stopped = t::request(socketPath, R"({"op":"stop"})", 10s);
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
      startStopOk = started.find(R"("ok":true,"running":true)") != std::string::npos &&
                    stopped == R"({"ok":true,"running":false,"pid":0,"error":""})";
      startStopText = "start+stop " + std::to_string(static_cast<int>(took)) + " ms" +
                      (startStopOk ? "" : " FAILED: " + started + " / " + stopped);
    }
    std::this_thread::sleep_for(50ms);
  }
  for (pid_t pid : users) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  stopSampling = true;
  sampler.join();
  // The daemon closes what the users left; its descriptors must come back to the idle count.
  const bool fdsBack = t::waitUntil([&] { return descriptorCount(daemon) <= idleFds; }, 10s);
  std::this_thread::sleep_for(1s);
  const long afterRss = statusField(daemon, "VmRSS:");
  const bool statusAfter =
      t::request(socketPath, R"({"op":"status"})", 2s).find(R"("ok":true)") != std::string::npos;

  const double p99 = percentile(latencies, 0.99);
  std::printf(
      "connection_load: %d s, %d users x %d connections\n"
      "  status: %zu answered, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
      "  %s\n"
      "  daemon: idle RSS %ld kB, peak RSS %ld kB, after RSS %ld kB\n"
      "  daemon: descriptors idle %ld, peak %ld, back to idle %s; peak threads %ld\n",
      duration, kUsers, kPerUser, latencies.size(), failures, percentile(latencies, 0.5), p99,
      latencies.empty() ? -1.0 : *std::max_element(latencies.begin(), latencies.end()),
      startStopDone ? startStopText.c_str() : "start+stop not reached", idleRss, peakRss, afterRss,
      idleFds, peakFds, fdsBack ? "yes" : "NO", peakThreads);
  const bool pass = failures == 0 && p99 >= 0 && p99 <= 100 && startStopOk && fdsBack &&
                    statusAfter && peakFds >= kUsers * kPerUser;
  std::printf("  memory targets: idle %s (<= 4096 kB), load %s (<= 16384 kB)\n",
              idleRss <= 4096 ? "met" : "NOT met", peakRss <= 16384 ? "met" : "NOT met");
  std::printf("connection_load: %s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
