// What the block of traffic outside the tunnel costs a start, and what a core's death leaves open.
// Runs in a network namespace of its own (a veth link with an address and a default route), as
// root: ostrel_bench_block_setup
//   HoldBlock     setting the block up anew (what a start does once the library is loaded: the
//                 control group, the connected networks, one nftables transaction replacing the
//                 tables); each run names another tunnel address, so every one loads rules
//   HoldAgain     the same block once more (a restart of the tunnel: nothing to load)
//   HoldRelease   setting it up and taking it down (a start and the user's stop)
//   CoreDeath     a member of the core's group that sends to the outside is killed; datagrams of
//                 another process sent from just before to just after its death ("escaped") must
//                 be 0, since the block was the only path all along
// The first setup, which also loads libnftables, is timed once and printed before the runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "traffic_block.h"

namespace {

const std::string kGroup = "ostrel-core-bench-" + std::to_string(::getpid());
const ostrel::TunnelSide kTunnel{{"tun*"}, {"172.19.0.1"}};

ostrel::TrafficBlock& block() {
  static ostrel::TrafficBlock b(
      {"/tmp/ostrel-bench-block-" + std::to_string(::getpid()), kGroup, true});
  return b;
}

// 0 when a datagram to the outside went out, else the errno.
int sendOutside() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4500);
  ::inet_pton(AF_INET, "203.0.113.80", &to.sin_addr);
  const int err =
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
  ::close(fd);
  return err;
}

void HoldBlock(benchmark::State& state) {
  const ostrel::TunnelSide other{{"tun*"}, {"172.19.0.5"}};
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (ostrel::MaybeError e = block().hold(flip ? other : kTunnel)) {
      state.SkipWithError(e->message().c_str());
    }
  }
}
BENCHMARK(HoldBlock)->Unit(benchmark::kMillisecond);

void HoldAgain(benchmark::State& state) {
  if (ostrel::MaybeError e = block().hold(kTunnel)) state.SkipWithError(e->message().c_str());
  for (auto _ : state) {
    if (ostrel::MaybeError e = block().hold(kTunnel)) state.SkipWithError(e->message().c_str());
  }
}
BENCHMARK(HoldAgain)->Unit(benchmark::kMillisecond);

void HoldRelease(benchmark::State& state) {
  for (auto _ : state) {
    if (ostrel::MaybeError e = block().hold(kTunnel)) state.SkipWithError(e->message().c_str());
    if (ostrel::MaybeError e = block().release()) state.SkipWithError(e->message().c_str());
  }
}
BENCHMARK(HoldRelease)->Unit(benchmark::kMillisecond);

void CoreDeath(benchmark::State& state) {
  if (ostrel::MaybeError e = block().hold(kTunnel)) state.SkipWithError(e->message().c_str());
  const std::string procs = block().coreProcsFile();
  int escaped = 0;
  for (auto _ : state) {
    const pid_t core = ::fork();
    if (core == 0) {
      std::ofstream(procs) << "0";
      for (;;) (void)sendOutside();
    }
    for (int i = 0; i < 20; ++i) escaped += sendOutside() == 0 ? 1 : 0;
    ::kill(core, SIGKILL);
    for (int i = 0; i < 20; ++i) escaped += sendOutside() == 0 ? 1 : 0;
    ::waitpid(core, nullptr, 0);
    for (int i = 0; i < 20; ++i) escaped += sendOutside() == 0 ? 1 : 0;
  }
  state.counters["escaped"] = escaped;
  (void)block().release();
}
BENCHMARK(CoreDeath)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root: runs in a network namespace of its own\n");
    return 1;
  }
  for (const char* command : {"ip link set lo up", "ip link add b0 type veth peer name b1",
                              "ip link set b1 up", "ip addr add 192.0.2.1/24 dev b0",
                              "ip link set b0 up", "ip route add default via 192.0.2.254 dev b0"}) {
    if (std::system(command) != 0) {
      std::fprintf(stderr, "failed: %s\n", command);
      return 1;
    }
  }
  const auto begin = std::chrono::steady_clock::now();
  if (ostrel::MaybeError e = block().hold(kTunnel)) {
    std::fprintf(stderr, "first setup: %s\n", e->message().c_str());
    return 1;
  }
  const auto first =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin);
  std::printf("first setup (loads libnftables): %.2f ms\n", first.count());
  (void)block().release();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ostrel::removeCoreCgroup(kGroup);
  return 0;
}
