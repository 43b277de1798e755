// A whole tunnel in the lab: the lab profile started over the daemon's socket runs the real core
// with its TUN device in the client namespace; a plain TCP client there reaches the target
// through an exit; the control API reports, switches and probes exits; a stop leaves nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "control_api.h"
#include "http_client.h"
#include "lab.h"
#include "lab_fixture.h"
#include "lab_topology.h"
#include "real_core.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

using Json = nlohmann::json;

// Sends `bodyBytes` to the target from inside the client namespace; the peer address it saw.
HttpResult throughTarget(const Lab& lab, size_t bodyBytes) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/echo-peer";
  request.body.assign(bodyBytes, 'k');
  return httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 10s);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Links of type tun, and the routing state, of the client namespace as text.
std::string tunLinks(const Lab& lab) {
  const Json links = Json::parse(lab.client().ip({"-j", "-d", "link", "show"}), nullptr, false);
  std::string names;
  if (!links.is_array()) return "unreadable";
  for (const Json& link : links) {
    const Json kind = link.value("linkinfo", Json::object()).value("info_kind", Json());
    if (kind == "tun") names += link.value("ifname", std::string()) + " ";
  }
  return names;
}

std::string routingState(const Lab& lab) {
  return lab.client().ip({"-4", "rule", "show"}) + lab.client().ip({"-6", "rule", "show"}) +
         lab.client().ip({"-4", "route", "show", "table", "all"}) +
         lab.client().ip({"-6", "route", "show", "table", "all"});
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

long long totalOf(const ControlApi& api, const char* member) {
  HttpResult r = api.get("/connections");
  if (r.status != 200) return -1;
  const Json json = Json::parse(r.body, nullptr, false);
  return json.is_object() ? json.value(member, -1LL) : -1;
}

class TunnelTest : public LabFixture {};

TEST_F(TunnelTest, CarriesTrafficSwitchesExitsProbesDelaysAndStopsClean) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  const std::string routesBefore = routingState(lab);
  ASSERT_EQ(tunLinks(lab), "");

  // Without a tunnel the target is reached straight over the link.
  HttpResult direct = throughTarget(lab, 16);
  ASSERT_EQ(direct.status, 200) << direct.error;
  ASSERT_EQ(trimmed(direct.body), kClientAddress);

  auto owned = std::make_unique<TunnelSession>(lab, core);
  const TunnelSession& session = *owned;
  const ControlApi api(lab.client(), session.secret());
  DaemonAnswer started = session.start(std::string(kExits[0].tag));
  ASSERT_TRUE(started.ok) << started.raw << "\n" << session.logs();
  ASSERT_GT(started.pid, 0) << started.raw;
  const pid_t corePid = static_cast<pid_t>(started.pid);

  // The control API comes up the way the app polls it: every 0.2 s for up to 10 s.
  HttpResult version;
  ASSERT_TRUE(waitUntil(
      [&] {
        version = api.get("/version", 1s);
        return version.status / 100 == 2;
      },
      10s))
      << version.error << "\n"
      << session.logs();
  const Json versionJson = Json::parse(version.body, nullptr, false);
  ASSERT_TRUE(versionJson.is_object()) << version.body;
  EXPECT_NE(versionJson.value("version", std::string()).find("1.14"), std::string::npos)
      << version.body;
  EXPECT_NE(tunLinks(lab), "") << "no TUN device in the client namespace";
  EXPECT_NE(routingState(lab), routesBefore) << "auto_route added no rule or route";

  // Through the tunnel the target sees exit A. The routes may land a moment after the API.
  const size_t sent = 256 * 1024;
  const long long uploadBefore = totalOf(api, "uploadTotal");
  ASSERT_GE(uploadBefore, 0);
  HttpResult viaA;
  ASSERT_TRUE(waitUntil(
      [&] {
        viaA = throughTarget(lab, sent);
        return viaA.status == 200 && trimmed(viaA.body) == kExits[0].address;
      },
      5s))
      << viaA.status << " " << viaA.body << viaA.error << "\n"
      << session.logs();
  EXPECT_TRUE(waitUntil(
      [&] { return totalOf(api, "uploadTotal") >= uploadBefore + static_cast<long long>(sent); },
      3s))
      << "uploadTotal " << totalOf(api, "uploadTotal") << " before " << uploadBefore;
  EXPECT_GT(totalOf(api, "downloadTotal"), 0);

  HttpResult proxies = api.get("/proxies");
  ASSERT_EQ(proxies.status, 200) << proxies.error;
  const Json proxiesJson = Json::parse(proxies.body, nullptr, false);
  ASSERT_TRUE(proxiesJson.contains("proxies")) << proxies.body;
  const Json& selector = proxiesJson["proxies"]["karvo"];
  EXPECT_EQ(selector.value("type", std::string()), "Selector") << selector.dump();
  EXPECT_EQ(selector.value("now", std::string()), kExits[0].tag);
  std::set<std::string> members;
  for (const Json& m : selector.value("all", Json::array())) members.insert(m.get<std::string>());
  for (const LabExit& e : kExits) EXPECT_TRUE(members.count(std::string(e.tag))) << e.tag;

  // Switching the selector moves new connections to exit B.
  HttpResult put = api.put("/proxies/karvo", Json({{"name", kExits[1].tag}}).dump());
  ASSERT_EQ(put.status / 100, 2) << put.status << " " << put.body << put.error;
  HttpResult viaB = throughTarget(lab, 1024);
  ASSERT_EQ(viaB.status, 200) << viaB.error;
  EXPECT_EQ(trimmed(viaB.body), kExits[1].address);
  EXPECT_EQ(Json::parse(api.get("/proxies").body, nullptr, false)["proxies"]["karvo"].value(
                "now", std::string()),
            kExits[1].tag);

  // Delay tests: the dead exit fails, a live one answers with a positive delay.
  const std::string url = "https%3A%2F%2F" + std::string(kTargetAddress) + "%2Fgenerate_204";
  for (const LabExit& e : kExits) {
    HttpResult delay =
        api.get("/proxies/" + std::string(e.tag) + "/delay?url=" + url + "&timeout=10000", 12s);
    const Json delayJson = Json::parse(delay.body, nullptr, false);
    if (e.live) {
      ASSERT_EQ(delay.status, 200) << e.tag << " " << delay.body << delay.error << "\n"
                                   << session.logs();
      EXPECT_GT(delayJson.value("delay", 0), 0) << delay.body;
    } else {
      EXPECT_NE(delay.status, 200) << e.tag << " " << delay.body;
      EXPECT_TRUE(delay.status != 0) << "no answer for the dead exit: " << delay.error;
    }
  }

  // Stop: the core ends, its TUN device and everything it routed go, nothing is left running.
  DaemonAnswer stopped = session.stop();
  ASSERT_TRUE(stopped.ok) << stopped.raw;
  EXPECT_EQ(::kill(corePid, 0), -1) << "the core still runs after stop";
  EXPECT_FALSE(session.status().running);
  EXPECT_TRUE(waitUntil([&] { return tunLinks(lab).empty(); }, 3s)) << tunLinks(lab);
  EXPECT_EQ(routingState(lab), routesBefore);
  const std::vector<pid_t> left = lab.client().pids();
  EXPECT_EQ(left, std::vector<pid_t>{session.daemonPid()})
      << "processes left in the client namespace";
  HttpResult after = throughTarget(lab, 16);
  EXPECT_EQ(trimmed(after.body), kClientAddress) << after.error;

  // The daemon ends on SIGTERM and leaves nothing in the namespace behind it.
  owned.reset();
  EXPECT_EQ(lab.client().pids(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace netlab
