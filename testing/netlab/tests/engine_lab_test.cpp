// The engine plugin with the real core in the lab, driven through its channels as the app drives
// it: start with a location, traffic through the tunnel leaves by that exit and shows up in the
// statistics events, select moves new connections to the other exit, stop ends the core.
// The plugin runs in the client namespace: the test thread enters it before the plugin exists,
// so the plugin's worker thread (and every control-API socket it makes) starts out there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "entered_namespace.h"
#include "event_channel.h"
#include "helper_paths.h"
#include "http_client.h"
#include "karvo_engine_plugin.h"
#include "lab.h"
#include "lab_fixture.h"
#include "lab_topology.h"
#include "messenger.h"
#include "method_channel.h"
#include "plugin_registry.h"
#include "real_core.h"
#include "tunnel_session.h"

namespace netlab {
namespace {

using karvo::toolkit::Map;
using karvo::toolkit::Value;

std::string text(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v && v->isString() ? v->asString() : "<none>";
}
int64_t number(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v && v->isInt() ? v->asInt() : -1;
}
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The app end of both channels, with every event and answer recorded as it arrives.
class AppEnd {
 public:
  AppEnd() {
    registry_.add(karvo::engine::createKarvoEnginePlugin());
    events_.listen({.onEvent = [this](const Value& e) { events_seen.push_back(e); }});
  }
  ~AppEnd() {
    events_.cancel();
    QCoreApplication::processEvents();
  }

  // The answer's error message, empty on success; the result in `result`.
  std::string call(const std::string& method, const Value& arguments, Value* result = nullptr) {
    std::optional<karvo::toolkit::MethodResult> answer;
    karvo::toolkit::MethodChannel(messenger_.app(), karvo::engine::kEngineChannel)
        .invokeMethod(method, arguments,
                      [&answer](karvo::toolkit::MethodResult r) { answer = std::move(r); });
    if (!QTest::qWaitFor([&] { return answer.has_value(); }, 30000)) return "no answer";
    if (auto* e = std::get_if<karvo::toolkit::MethodError>(&*answer)) {
      return e->code + ": " + e->message;
    }
    if (std::holds_alternative<karvo::toolkit::NotImplemented>(*answer)) return "not implemented";
    if (result) *result = std::get<Value>(*answer);
    return {};
  }

  [[nodiscard]] std::vector<Value> ofType(const std::string& type) const {
    std::vector<Value> out;
    for (const Value& e : events_seen) {
      if (text(e, "type") == type) out.push_back(e);
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const Value& e : ofType("status")) {
      out.push_back(text(e, "state") + (e.find("error") ? ":" + text(e, "error") : ""));
    }
    return out;
  }

  std::vector<Value> events_seen;

 private:
  karvo::toolkit::Messenger messenger_;
  karvo::toolkit::PluginRegistry registry_{messenger_};
  karvo::toolkit::EventChannel events_{messenger_.app(), karvo::engine::kEngineEventChannel};
};

// A private folder in the home directory for the plugin's configuration file (the daemon
// admits it only there), removed afterwards.
class HomeDataDir {
 public:
  HomeDataDir() {
    const char* home = std::getenv("HOME");
    std::string pattern = std::string(home && *home ? home : "/root") + "/.karvo-lab-engine.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw LabError(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
  }
  ~HomeDataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  HomeDataDir(const HomeDataDir&) = delete;
  HomeDataDir& operator=(const HomeDataDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The exit address the target saw for one POST of `bytes` from the client namespace.
HttpResult throughTarget(const Lab& lab, size_t bytes) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/echo-peer";
  request.body.assign(bytes, 'k');
  return httpExchange(lab.client(), std::string(kTargetAddress), kTargetPort, request, 10s);
}

class EngineLabTest : public LabFixture {
 protected:
  void TearDown() override {
    ::unsetenv(karvo::engine::kHelperSocketOverride);
    ::unsetenv("XDG_DATA_HOME");
  }
};

TEST_F(EngineLabTest, StartsWithALocationCarriesTrafficCountsItSelectsAndStops) {
  NETLAB_REQUIRE_REAL_CORE(core);
  Lab lab(core);
  TunnelSession session(lab, core);
  HomeDataDir data;
  ::setenv(karvo::engine::kHelperSocketOverride,
           (lab.workDir() + "/helper-root/run/ostrel-helper.sock").c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

  const LabExit& first = kExits[1];  // not the selector's default, so the start must switch
  const LabExit& second = kExits[0];
  {
    EnteredNamespace entered(lab.client());
    AppEnd app;

    const Map start{{"config", labProfileText(session.secret(), session.root())},
                    {"selected", std::string(first.tag)},
                    {"clashPort", static_cast<int64_t>(kControlPort)},
                    {"clashSecret", session.secret()}};
    ASSERT_EQ(app.call("start", start), "") << session.logs();
    EXPECT_EQ(app.states(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_FALSE(std::filesystem::exists(data.path() + "/ostrel/config.json"));
    Value helper;
    ASSERT_EQ(app.call("helperStatus", Value(), &helper), "");
    const pid_t corePid = static_cast<pid_t>(number(helper, "pid"));
    ASSERT_GT(corePid, 0);

    // Traffic leaves by the exit chosen at start; the routes may land a moment after "connected".
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app.ofType("stats").empty(); }, 3000));
    const int64_t upBefore = number(app.ofType("stats").back(), "totalUp");
    const size_t statsBefore = app.ofType("stats").size();
    const size_t sent = 256 * 1024;
    HttpResult via;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          via = throughTarget(lab, sent);
          return via.status == 200 && trimmed(via.body) == first.address;
        },
        5000))
        << via.status << " " << via.body << via.error << "\n"
        << session.logs();

    // The statistics events count it: the deltas add up to the totals' growth, which holds the
    // upload.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return number(app.ofType("stats").back(), "totalUp") >=
                 upBefore + static_cast<int64_t>(sent);
        },
        4000))
        << "totalUp " << number(app.ofType("stats").back(), "totalUp") << " before " << upBefore;
    const std::vector<Value> stats = app.ofType("stats");
    int64_t up = 0;
    int64_t down = 0;
    for (size_t i = statsBefore; i < stats.size(); ++i) {
      up += number(stats[i], "up");
      down += number(stats[i], "down");
    }
    EXPECT_EQ(up, number(stats.back(), "totalUp") - upBefore);
    EXPECT_GE(up, static_cast<int64_t>(sent));
    EXPECT_GT(down, 0);

    // Select moves new connections to the other exit, with no status event.
    const size_t statusEvents = app.ofType("status").size();
    ASSERT_EQ(app.call("select", Map{{"tag", std::string(second.tag)}}), "");
    HttpResult moved = throughTarget(lab, 1024);
    ASSERT_EQ(moved.status, 200) << moved.error;
    EXPECT_EQ(trimmed(moved.body), second.address);
    EXPECT_EQ(app.ofType("status").size(), statusEvents);

    // Stop: disconnected, the core gone, statistics over, the target reached straight again.
    ASSERT_EQ(app.call("stop", Value()), "");
    EXPECT_EQ(app.states().back(), "disconnected");
    EXPECT_EQ(::kill(corePid, 0), -1) << "the core still runs after stop";
    EXPECT_FALSE(session.status().running);
    const size_t statsAtStop = app.ofType("stats").size();
    QTest::qWait(1500);
    EXPECT_EQ(app.ofType("stats").size(), statsAtStop);
  }
  HttpResult direct = throughTarget(lab, 16);
  EXPECT_EQ(trimmed(direct.body), kClientAddress) << direct.error;
}

}  // namespace
}  // namespace netlab
