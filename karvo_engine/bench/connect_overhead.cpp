// Tap-to-connected overhead of the engine plugin and the helper daemon with an instantly ready
// core (the fake core): the time from sending "start" on the channel to the "connected" event,
// minus the core's own start (spawn to control API answering, taken from the daemon's status and
// the core's first /version answer). Prints the median of 20 runs.
//
//   karvo_engine_bench_connect        needs ostrel-helper-dev and fake-sing-box built; run as the
//                                     user the tests run as (root in CI)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "event_channel.h"
#include "helper_paths.h"
#include "helper_support.h"
#include "karvo_engine_plugin.h"
#include "messenger.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace t = ostrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string config(int port) {
  nlohmann::ordered_json c = {
      {"log", {{"level", "info"}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "karvo"}, {"outbounds", {"exit-a"}}},
        {{"type", "vless"}, {"tag", "exit-a"}, {"server", "127.0.0.1"}, {"server_port", 9}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", "bench"}}}}}};
  return c.dump();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  t::TempDir root;
  t::TempDir data(t::homeDirectory(), ".karvo-engine-bench");
  t::prepareRoot(root.path(), t::selfExecutable());
  ::setenv(karvo::engine::kHelperSocketOverride, (root.path() + "/run/ostrel-helper.sock").c_str(),
           1);
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  t::HelperProcess helper(root.path());
  if (!helper.ready()) return 1;

  karvo::toolkit::Messenger messenger;
  karvo::toolkit::PluginRegistry registry(messenger);
  registry.add(karvo::engine::createKarvoEnginePlugin());
  karvo::toolkit::EventChannel events(messenger.app(), karvo::engine::kEngineEventChannel);
  std::optional<Clock::time_point> connectedAt;
  events.listen({.onEvent = [&](const karvo::toolkit::Value& e) {
    const auto* state = e.find("state");
    if (state && state->isString() && state->asString() == "connected") connectedAt = Clock::now();
  }});
  karvo::toolkit::MethodChannel calls(messenger.app(), karvo::engine::kEngineChannel);
  auto call = [&](const std::string& method, const karvo::toolkit::Value& args) {
    std::optional<karvo::toolkit::MethodResult> answer;
    calls.invokeMethod(method, args, [&](karvo::toolkit::MethodResult r) { answer = r; });
    (void)QTest::qWaitFor([&] { return answer.has_value(); }, 30000);
    return answer;
  };
  QTest::qWait(100);  // the listener's attachment reaches the worker

  std::vector<double> totals;
  std::vector<double> overheads;
  for (int i = 0; i < 20; ++i) {
    const int port = t::freeLoopbackPort();
    connectedAt.reset();
    const auto t0 = Clock::now();
    auto answer =
        call("start", karvo::toolkit::Map{
                          {"config", config(port)}, {"clashPort", port}, {"clashSecret", "bench"}});
    if (!answer || !std::holds_alternative<karvo::toolkit::Value>(*answer) || !connectedAt) {
      std::fprintf(stderr, "run %d: start failed\n", i);
      return 1;
    }
    const double total = std::chrono::duration<double, std::milli>(*connectedAt - t0).count();
    // The core's own start: a fresh fake core from exec to its API answering, measured alone.
    const std::string out = root.path() + "/core-alone.log";
    const int alonePort = t::freeLoopbackPort();
    const std::string aloneConfig = root.path() + "/alone.json";
    t::writeFile(aloneConfig, config(alonePort), 0600);
    const auto c0 = Clock::now();
    const pid_t core = t::spawnProgram({t::fakeSingBoxPath(), "run", "-c", aloneConfig}, out);
    t::waitUntil(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(alonePort));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return up;
        },
        5s);
    const double coreStart = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    ::kill(core, SIGTERM);
    t::waitForExit(core, 5s);
    totals.push_back(total);
    overheads.push_back(total - coreStart);
    call("stop", {});
  }
  std::printf("tap-to-connected with an instantly ready core, median of 20: %.1f ms\n",
              median(totals));
  std::printf("of which beyond the core's own start (median): %.1f ms\n", median(overheads));
  return 0;
}
