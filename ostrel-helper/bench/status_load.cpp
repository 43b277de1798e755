// Load on the running daemon: ostrel-helper-dev under a temporary root answering {"op":"status"}
// from 50 concurrent connections. Two shapes: persistent connections with many requests each, and
// a new connection per request (what the desktop client does). Reports requests per second and
// the daemon's resident memory (VmRSS now, VmHWM peak) read from /proc.
//
// Runs as root (the daemon requires it): ostrel_bench_status_load
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Starts one daemon process and drives it with batches of client threads while a sampler thread
// watches its memory. The Daemon object owns the temporary root, the child process and the socket
// path, and each benchmark reaches it through runLoad. There, every iteration starts kConnections
// workers that call roundTrip in a loop and report through two shared atomics, a counter and a
// failure flag. The sampler reads the same atomics to know when to stop, so workers and sampler
// are both joined before the iteration ends.
constexpr int kConnections = 50;

struct Daemon {
  std::string root;
  std::string socket;
  pid_t pid = -1;

  // Returns as soon as a trial connection succeeds, since the spawned process needs time before
  // its socket accepts. It tries up to 2000 times with 5 ms between tries, about 10 seconds.
  Daemon() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directories(root + "/run");
    socket = root + "/run/ostrel-helper.sock";
    // The daemon binary is looked up beside the benchmark's own executable, so both must be in the
    // same directory.
    std::string exe =
        std::filesystem::canonical("/proc/self/exe").parent_path() / "ostrel-helper-dev";
    std::string log = root + "/daemon.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
    char* argv[] = {exe.data(), root.data(), nullptr};
    posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 2000; ++i) {
      int fd = connectOnce();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The order matters: waitpid reaps the child after SIGTERM, so the directory is removed only
  // once the daemon no longer uses it.
  ~Daemon() {
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove_all(root);
  }

  int connectOnce() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL. The path here is 47 characters, so 48 bytes go
    // into sun_path, which holds 108 on Linux; a longer root must still fit.
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // VmRSS or VmHWM of the daemon in kB.
  long memory(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 is a prefix test. Callers pass the field with its colon, so the + 1
      // steps over the tab: "VmRSS:\t 1234 kB" gives 1234.
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    }
    return -1;
  }
};

// Sends one request and reads until the last received byte is a newline. The answer must fit in
// 256 bytes: with a full buffer recv is asked for 0 bytes, returns 0, and the trip counts as
// failed.
bool roundTrip(int fd) {
  static const char kRequest[] = "{\"op\":\"status\"}\n";
  // MSG_NOSIGNAL turns a connection closed by the daemon into a failed send; otherwise SIGPIPE
  // would end the benchmark.
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) return false;
  char buf[256];
  size_t got = 0;
  while (got == 0 || buf[got - 1] != '\n') {
    ssize_t r = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void runLoad(benchmark::State& state, bool perRequestConnection) {
  // Started on the first call, shared by both benchmarks and stopped at program exit, so daemon
  // start-up falls outside the timed loop.
  static Daemon daemon;
  const int perThread = static_cast<int>(state.range(0));
  long peakRss = 0;
  for (auto _ : state) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t) {
      threads.emplace_back([&] {
        int fd = perRequestConnection ? -1 : daemon.connectOnce();
        for (int i = 0; i < perThread; ++i) {
          if (perRequestConnection) fd = daemon.connectOnce();
          if (fd < 0 || !roundTrip(fd)) {
            failed = true;
            break;
          }
          ++done;
          if (perRequestConnection) ::close(fd);
        }
        if (!perRequestConnection && fd >= 0) ::close(fd);
      });
    }
    std::thread sampler([&] {
      // The failure flag is needed here because a worker that gives up leaves the counter short of
      // its target, for example 50 * 200 = 10000. Only this thread writes peakRss during the run,
      // and it is read after the join.
      while (done.load() < static_cast<long>(kConnections) * perThread && !failed) {
        peakRss = std::max(peakRss, daemon.memory("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    for (auto& t : threads) t.join();
    sampler.join();
    if (failed) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kConnections * perThread);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kConnections * perThread),
                         benchmark::Counter::kIsRate);
  state.counters["daemon_rss_kB_peak_sampled"] = static_cast<double>(peakRss);
  // VmHWM covers the daemon's whole life, so the benchmark that runs second also reports any peak
  // reached in the first.
  state.counters["daemon_VmHWM_kB"] = static_cast<double>(daemon.memory("VmHWM:"));
}

void BM_StatusPersistentConnections(benchmark::State& state) {
  runLoad(state, false);
}
void BM_StatusConnectionPerRequest(benchmark::State& state) {
  runLoad(state, true);
}

// The work happens in other threads and in the daemon, so wall-clock time is measured, not the CPU
// time of the mostly waiting main thread. One iteration is 50 * 200 = 10000 requests here and 50 *
// 40 = 2000 below.
BENCHMARK(BM_StatusPersistentConnections)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusConnectionPerRequest)->Arg(40)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
