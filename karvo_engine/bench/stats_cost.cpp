// The statistics' CPU cost against the real proxy core, with 1,000 connections held open through
// it and with none: the core's CPU (its process, from /proc) and the reader's (the thread that
// reads the statistics once a second, as the plugin's worker does), for three readers side by
// side in one run: none (the floor), the connection list polled each second (GET /connections,
// how the plugin read its totals before), and the traffic stream the plugin reads now.
// Configurations alternate within each round; the figures are medians over the rounds, in per
// cent of one core, with the load average before and after.
//
//   karvo_engine_bench_stats [SECONDS] [ROUNDS]     default 20 s per sample, 3 rounds
//
// The core runs on 127.0.0.1 with a SOCKS inbound and a direct outbound; each held connection
// goes through it to a local echo server and has moved a few bytes, so the core tracks it as any
// proxied connection. Needs the real core (scripts/build-core).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_traffic.h"
#include "real_core.h"
#include "traffic_meter.h"

namespace {

using namespace karvo::engine;
using Clock = std::chrono::steady_clock;

enum class Reader { none, polling, stream };
const char* name(Reader r) {
  switch (r) {
    case Reader::none:
      return "none (floor)";
    case Reader::polling:
      return "GET /connections each second";
    case Reader::stream:
      return "traffic stream";
  }
  return "?";
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Sample {
  double core = 0;
  double reader = 0;
  int readings = 0;
};

// Reads as the plugin does for `seconds`, once a second; the CPU the core and this thread used.
Sample measure(Reader reader, pid_t core, int apiPort, const std::string& secret, int seconds) {
  const ClashClient client(apiPort, secret);
  std::optional<TrafficMeter> meter;
  if (reader == Reader::stream) {
    meter.emplace(client);
    (void)meter->begin();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the stream's first line
  Sample s;
  const double core0 = processCpuSeconds(core);
  const double reader0 = threadCpuSeconds();
  const auto start = Clock::now();
  for (int i = 1; i <= seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    try {
      if (reader == Reader::polling) {
        (void)client.totals();
        ++s.readings;
      } else if (reader == Reader::stream) {
        if (meter->read()) ++s.readings;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "reading failed: %s\n", e.what());
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  s.core = 100.0 * (processCpuSeconds(core) - core0) / wall;
  s.reader = 100.0 * (threadCpuSeconds() - reader0) / wall;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc >= 2 ? std::max(3, std::atoi(argv[1])) : 20;
  const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
  constexpr int kHeld = 1000;

  const std::string corePath = netlab::realCorePath();
  if (const std::string missing = netlab::realCoreMissing(corePath); !missing.empty()) {
    std::fprintf(stderr, "stats bench: %s\n", missing.c_str());
    return 2;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  const std::string secret = "bench-secret";
  const int proxyPort = testing::freePort();
  const int apiPort = testing::freePort();
  testing::CoreProcess core(corePath, proxyPort, apiPort, secret);
  if (!core.start()) {
    std::fprintf(stderr, "stats bench: the core did not start: %s\n", core.error().c_str());
    return 1;
  }
  testing::EchoServer echo;

  std::printf("load average before: %s\n", loadAverage().c_str());
  std::map<std::pair<int, Reader>, std::vector<Sample>> samples;
  const Reader readers[] = {Reader::none, Reader::polling, Reader::stream};
  for (int round = 0; round < rounds; ++round) {
    for (const int held : {0, kHeld}) {
      std::vector<int> fds;
      for (int i = 0; i < held; ++i) {
        const int fd = testing::socksConnect(proxyPort, echo.port());
        if (fd < 0 || !testing::echoBytes(fd, 64)) {
          std::fprintf(stderr, "stats bench: connection %d through the core failed\n", i);
          return 1;
        }
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the opening burst is over
      // Alternate the order from round to round so that no reader always runs first.
      for (int k = 0; k < 3; ++k) {
        const Reader r = readers[(k + round) % 3];
        const Sample s = measure(r, core.pid(), apiPort, secret, seconds);
        std::printf("round %d, %4d open, %-30s core %6.3f %%  reader %6.3f %%  (%d readings)\n",
                    round + 1, held, name(r), s.core, s.reader, s.readings);
        std::fflush(stdout);
        samples[{held, r}].push_back(s);
      }
      for (const int fd : fds) ::close(fd);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the core lets them go
    }
  }
  std::printf("load average after: %s\n", loadAverage().c_str());
  std::printf("\nmedians over %d rounds of %d s, %% of a core\n", rounds, seconds);
  std::printf("%-32s %14s %14s %16s %16s\n", "reader", "core, 0 open", "core, 1000",
              "reader, 0 open", "reader, 1000");
  for (const Reader r : readers) {
    auto pick = [&](int held, bool coreSide) {
      std::vector<double> v;
      for (const Sample& s : samples[{held, r}]) v.push_back(coreSide ? s.core : s.reader);
      return median(v);
    };
    std::printf("%-32s %14.3f %14.3f %16.3f %16.3f\n", name(r), pick(0, true), pick(kHeld, true),
                pick(0, false), pick(kHeld, false));
  }
  return 0;
}
