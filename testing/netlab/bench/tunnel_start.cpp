// Benchmark: time from the daemon's start request to the first byte that comes back through the
// tunnel with the real core (the target's answer naming the exit), median of 20 starts. Each round
// starts the lab profile over the daemon's socket, polls the target from the client namespace
// until an answer arrives through exit A, then stops. Needs root and the real core.
//   netlab_bench_tunnel_start [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "http_client.h"
#include "lab.h"
#include "lab_topology.h"
#include "tunnel_session.h"

namespace {

// KARVO_SING_BOX, else the path scripts/build-core names.
std::string corePath() {
  if (const char* path = std::getenv("KARVO_SING_BOX"); path && *path) return path;
  std::string out;
  if (FILE* pipe = ::popen(KARVO_SOURCE_DIR "/scripts/build-core --path", "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  try {
    const std::string core = corePath();
    netlab::Lab lab(core);
    netlab::TunnelSession session(lab, core);
    netlab::HttpRequest request;
    request.path = "/first-byte";
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      const auto t0 = steady_clock::now();
      netlab::DaemonAnswer started = session.start(std::string(netlab::kExits[0].tag));
      if (!started.ok) {
        std::fprintf(stderr, "start failed: %s\n%s", started.raw.c_str(), session.logs().c_str());
        return 1;
      }
      bool through = false;
      // Bounded: at most 15 s or 3000 attempts per round. Each attempt is short: a SYN sent
      // before the routes stand is lost, and the kernel's retransmission after 1 s would hide the
      // start being measured.
      for (int attempt = 0; attempt < 3000 && steady_clock::now() - t0 < 15s; ++attempt) {
        netlab::HttpResult r =
            netlab::httpExchange(lab.client(), std::string(netlab::kTargetAddress),
                                 netlab::kTargetPort, request, 100ms);
        if (r.status == 200 && r.body.rfind(std::string(netlab::kExits[0].address), 0) == 0) {
          through = true;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      const double elapsed = duration<double, std::milli>(steady_clock::now() - t0).count();
      if (!through) {
        std::fprintf(stderr, "round %d: no byte through the tunnel within 15 s\n%s", i,
                     session.logs().c_str());
        return 1;
      }
      ms.push_back(elapsed);
      if (!session.stop().ok) {
        std::fprintf(stderr, "stop failed\n");
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    const double median =
        ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf(
        "start request to first byte through the tunnel: median %.1f ms, min %.1f ms, "
        "max %.1f ms over %zu starts\n",
        median, ms.front(), ms.back(), ms.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netlab_bench_tunnel_start: %s\n", e.what());
    return 1;
  }
  return 0;
}
