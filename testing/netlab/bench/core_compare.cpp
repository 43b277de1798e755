// Benchmark: the app's profile (as the app builds it: direct ranges on, no NAT64) against the
// smallest configuration that does the same job (a TUN inbound with the system stack and one
// vless outbound to the same exit), started by the same daemon in the same lab, interleaved round
// by round so that both see the same machine. Per configuration it measures:
//   - start request to the first byte through the tunnel (median over the rounds), and the
//     core's CPU time up to then, which the machine's load does not change,
//   - a new connection with a 1-byte first message until its echo returns (median),
//   - TCP throughput of a bulk upload through the tunnel, the core's CPU time per GB moved and
//     the core's resident memory after it (medians over the first BULK_ROUNDS rounds),
// and prints the app's figures as ratios of the minimal configuration's. Needs root and the real
// core. It is a benchmark, not a test: it prints figures and fails only when a step fails.
//   netlab_bench_core_compare [ROUNDS [BULK_ROUNDS [BULK_MB]]] [--control-api] [--inline-ranges]
//                             [--profile NAME=FILE]... [--print-profile]
// --control-api adds the minimal configuration with the control API on, which shows what the API
// alone costs the core; --inline-ranges adds the app's profile with the direct ranges written
// inline instead of naming the daemon's compiled rule set (as earlier versions sent them);
// --profile adds a configuration read from FILE (to find what a difference
// comes from, by taking one option at a time out of the app's profile); --print-profile prints
// the app's profile as the benchmark runs it and exits.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/profile_builder.h"
#include "http_client.h"
#include "lab.h"
#include "lab_topology.h"
#include "stream_server.h"
#include "tunnel_session.h"

namespace {

using namespace std::chrono;
using netlab::LabError;

constexpr uint16_t kEchoPort = 7007;
constexpr uint16_t kSinkPort = 7008;
constexpr int kEchoConnections = 10;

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

// The smallest configuration that carries the lab's traffic through exit A: TUN with the system
// stack and the routes the app's profile takes, one vless outbound, the physical interface found
// on its own so that the outbound's own connection does not loop into the tunnel.
std::string minimalProfile(const std::string& secret, bool controlApi) {
  using Json = nlohmann::ordered_json;
  const netlab::LabExit& exit = netlab::kExits[0];
  Json config = Json::object();
  config["log"] = {{"level", "warn"}};
  config["inbounds"] = Json::array({Json{{"type", "tun"},
                                         {"tag", "tun-in"},
                                         {"address", Json::array({"172.19.0.1/30"})},
                                         {"auto_route", true},
                                         {"strict_route", true},
                                         {"stack", "system"}}});
  config["outbounds"] = Json::array({Json{{"type", "vless"},
                                          {"tag", exit.tag},
                                          {"server", exit.address},
                                          {"server_port", exit.port},
                                          {"uuid", exit.uuid}}});
  config["route"] = {{"auto_detect_interface", true}};
  if (controlApi) {
    config["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", secret}}}};
  }
  return config.dump();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// User and system CPU seconds of a process, all its threads.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) throw LabError("cannot read /proc/" + std::to_string(pid));
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in MB.
double rssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  throw LabError("no VmRSS for pid " + std::to_string(pid));
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Connect, send one byte, wait for its echo: milliseconds from the start of the connect.
double oneByteEcho(const netlab::Lab& lab) {
  const auto t0 = steady_clock::now();
  netlab::UniqueFd fd = netlab::connectBlocking(lab.client(), std::string(netlab::kTargetAddress),
                                          kEchoPort, 5s);
  char byte = 'x';
  if (!sendAll(fd.get(), &byte, 1)) throw LabError(std::string("send: ") + std::strerror(errno));
  const ssize_t n = ::recv(fd.get(), &byte, 1, 0);
  if (n != 1 || byte != 'x') {
    throw LabError("no echo of a 1-byte message through the tunnel: " +
                   (n < 0 ? std::string(std::strerror(errno)) : "read " + std::to_string(n)));
  }
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

struct Bulk {
  double gbitPerSecond = 0;
  double cpuSecondsPerGb = 0;
};

// Uploads `megabytes` to the sink through the tunnel; done when the sink has every byte.
Bulk bulkUpload(const netlab::Lab& lab, const netlab::StreamServer& sink, pid_t core,
                size_t megabytes) {
  const std::vector<char> chunk(256 * 1024, 'b');
  const uint64_t total = static_cast<uint64_t>(megabytes) * 1024 * 1024;
  const uint64_t before = sink.bytesReceived();
  netlab::UniqueFd fd = netlab::connectBlocking(lab.client(), std::string(netlab::kTargetAddress),
                                          kSinkPort, 5s);
  const double cpu0 = cpuSeconds(core);
  const auto t0 = steady_clock::now();
  for (uint64_t sent = 0; sent < total; sent += chunk.size()) {
    if (!sendAll(fd.get(), chunk.data(), chunk.size())) throw LabError("bulk upload failed");
  }
  ::shutdown(fd.get(), SHUT_WR);
  while (sink.bytesReceived() - before < total) {
    if (steady_clock::now() - t0 > 120s) throw LabError("the sink did not get every byte");
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = duration<double>(steady_clock::now() - t0).count();
  const double cpu = cpuSeconds(core) - cpu0;
  const double gb = static_cast<double>(total) / 1e9;
  return {static_cast<double>(total) * 8 / 1e9 / seconds, cpu / gb};
}

struct Variant {
  std::string name;
  std::string profile;
  std::vector<double> startMs, startCpuMs, echoMs, gbit, cpuPerGb, rss;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool withControlApi = false;
  bool withInlineRanges = false;
  bool printProfile = false;
  std::vector<std::pair<std::string, std::string>> extra;  // name, file
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--control-api") == 0) {
      withControlApi = true;
    } else if (std::strcmp(argv[i], "--inline-ranges") == 0) {
      withInlineRanges = true;
    } else if (std::strcmp(argv[i], "--print-profile") == 0) {
      printProfile = true;
    } else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      const std::string named = argv[++i];
      const size_t eq = named.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "--profile wants NAME=FILE\n");
        return 2;
      }
      extra.emplace_back(named.substr(0, eq), named.substr(eq + 1));
    } else {
      numbers.emplace_back(argv[i]);
    }
  }
  const int rounds = numbers.size() > 0 ? std::max(1, std::atoi(numbers[0].c_str())) : 20;
  const int bulkRounds =
      std::min(rounds, numbers.size() > 1 ? std::max(0, std::atoi(numbers[1].c_str())) : 5);
  const size_t bulkMb =
      numbers.size() > 2 ? static_cast<size_t>(std::max(1, std::atoi(numbers[2].c_str()))) : 512;
  if (printProfile) {
    std::printf("%s\n", netlab::labProfileText("0123456789abcdef", {}).c_str());
    return 0;
  }
  try {
    const std::string core = corePath();
    netlab::Lab lab(core);
    netlab::TunnelSession session(lab, core);
    const netlab::StreamServer echo(lab.exit(), std::string(netlab::kTargetAddress), kEchoPort,
                                    netlab::StreamServer::Mode::Echo);
    const netlab::StreamServer sink(lab.exit(), std::string(netlab::kTargetAddress), kSinkPort,
                                    netlab::StreamServer::Mode::Sink);
    // Straight over the link, before any tunnel: the servers answer.
    (void)oneByteEcho(lab);
    std::vector<Variant> variants;
    const std::string appProfile = netlab::labProfileText(session.secret(), session.root());
    variants.push_back({"karvo", appProfile, {}, {}, {}, {}, {}, {}});
    variants.push_back({"minimal", minimalProfile(session.secret(), false), {}, {}, {}, {}, {}, {}});
    if (withControlApi) {
      variants.push_back(
          {"minimal+api", minimalProfile(session.secret(), true), {}, {}, {}, {}, {}, {}});
    }
    if (withInlineRanges) {
      nlohmann::ordered_json inlineRanges = nlohmann::ordered_json::parse(appProfile);
      inlineRanges["route"]["rule_set"] =
          nlohmann::ordered_json::parse(karvo::ProfileBuilder::ruDirectRuleSets(false).dump());
      variants.push_back({"karvo-inline", inlineRanges.dump(), {}, {}, {}, {}, {}, {}});
    }
    for (const auto& [name, file] : extra) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in && text.empty()) throw LabError("cannot read " + file);
      // The lab session's secret, so the control API of every configuration answers alike.
      const std::string placeholder = "0123456789abcdef";
      if (const size_t at = text.find(placeholder); at != std::string::npos) {
        text.replace(at, placeholder.size(), session.secret());
      }
      variants.push_back({name, text, {}, {}, {}, {}, {}, {}});
    }
    netlab::HttpRequest request;
    request.path = "/first-byte";
    for (int round = 0; round < rounds; ++round) {
      for (Variant& v : variants) {
        session.setProfile(v.profile);
        const auto t0 = steady_clock::now();
        const netlab::DaemonAnswer started = session.start(std::string(netlab::kExits[0].tag));
        if (!started.ok) {
          std::fprintf(stderr, "%s: start failed: %s\n%s", v.name.c_str(), started.raw.c_str(),
                       session.logs().c_str());
          return 1;
        }
        bool through = false;
        // Each attempt is short: a SYN sent before the routes stand is lost, and waiting for the
        // kernel's retransmission (1 s) would hide the start being measured.
        for (int attempt = 0; attempt < 3000 && steady_clock::now() - t0 < 15s; ++attempt) {
          const netlab::HttpResult r =
              netlab::httpExchange(lab.client(), std::string(netlab::kTargetAddress),
                                   netlab::kTargetPort, request, 100ms);
          if (r.status == 200 && r.body.rfind(std::string(netlab::kExits[0].address), 0) == 0) {
            through = true;
            break;
          }
          std::this_thread::sleep_for(5ms);
        }
        if (!through) {
          std::fprintf(stderr, "%s, round %d: no byte through the tunnel within 15 s\n%s",
                       v.name.c_str(), round, session.logs().c_str());
          return 1;
        }
        v.startMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        // The core's own CPU time up to the first byte: what its start costs, whatever else
        // runs on the machine meanwhile.
        v.startCpuMs.push_back(cpuSeconds(static_cast<pid_t>(started.pid)) * 1000);
        for (int c = 0; c < kEchoConnections; ++c) v.echoMs.push_back(oneByteEcho(lab));
        if (round < bulkRounds) {
          const auto core = static_cast<pid_t>(started.pid);
          const Bulk bulk = bulkUpload(lab, sink, core, bulkMb);
          v.gbit.push_back(bulk.gbitPerSecond);
          v.cpuPerGb.push_back(bulk.cpuSecondsPerGb);
          v.rss.push_back(rssMb(core));
        }
        if (!session.stop().ok) {
          std::fprintf(stderr, "%s: stop failed\n", v.name.c_str());
          return 1;
        }
      }
    }
    const Variant& app = variants[0];
    const Variant& base = variants[1];
    std::printf("%d rounds interleaved (bulk: %d rounds of %zu MB), medians\n", rounds, bulkRounds,
                bulkMb);
    std::printf("%-20s %10s %14s %10s %10s %10s %8s\n", "config", "start ms", "start CPU ms",
                "1-byte ms", "Gbit/s", "CPU s/GB", "RSS MB");
    for (const Variant& v : variants) {
      std::printf("%-20s %10.1f %14.0f %10.2f %10.2f %10.3f %8.1f\n", v.name.c_str(),
                  median(v.startMs), median(v.startCpuMs), median(v.echoMs), median(v.gbit),
                  median(v.cpuPerGb), median(v.rss));
    }
    const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
      const double denominator = median(b);
      return denominator > 0 ? median(a) / denominator : 0.0;
    };
    std::printf("ratio karvo/minimal: start %.2fx (target <= 1.5; core CPU to first byte %.2fx), "
                "1-byte connection %.2fx (<= 1.2), throughput %.2fx (>= 0.95), CPU/GB %.2fx "
                "(<= 1.1), RSS %.2fx (<= 1.15)\n",
                ratio(app.startMs, base.startMs), ratio(app.startCpuMs, base.startCpuMs),
                ratio(app.echoMs, base.echoMs),
                ratio(app.gbit, base.gbit), ratio(app.cpuPerGb, base.cpuPerGb),
                ratio(app.rss, base.rss));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "netlab_bench_core_compare: %s\n", e.what());
    return 1;
  }
  return 0;
}
