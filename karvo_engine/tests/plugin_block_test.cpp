// The engine plugin and the daemon's block of connections outside the tunnel, against a scripted
// daemon on a real socket (no core): what each start and stop asks of the block, and how the
// daemon's word on it reaches the app's statuses and answers. Works against a daemon that has
// never heard of the block: it simply never says "blocking".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "event_channel.h"
#include "karvo_engine_plugin.h"
#include "messenger.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::engine {
namespace {

using toolkit::Map;
using toolkit::MethodResult;
using toolkit::Value;
using Json = nlohmann::json;

// A daemon that answers each request line by its "op" from a script, and records every request.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDaemon() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  void answer(const std::string& op, const std::string& line) {
    std::lock_guard lock(mutex_);
    script_[op] = line;
  }
  [[nodiscard]] std::vector<Json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests in order as "op" or "op:block" when a block member was sent.
  [[nodiscard]] std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const Json& r : requests()) {
      std::string op = r.value("op", "?");
      if (r.contains("block")) op += ":" + r["block"].get<std::string>();
      out.push_back(op);
    }
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string line;
      char c = 0;
      while (::read(client, &c, 1) == 1 && c != '\n') line += c;
      std::string reply = R"({"ok":false,"error":"unscripted"})";
      {
        std::lock_guard lock(mutex_);
        const Json request = Json::parse(line, nullptr, false);
        requests_.push_back(request);
        if (auto it = script_.find(request.value("op", "")); it != script_.end()) {
          reply = it->second;
        }
      }
      reply += "\n";
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> script_;
  std::vector<Json> requests_;
};

class PluginBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/karvo-plugin-block-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    daemon_ = std::make_unique<ScriptedDaemon>(dir_ + "/helper.sock");
    EnginePluginSettings settings;
    settings.socketPath = dir_ + "/helper.sock";
    settings.configDirectory = dir_ + "/ostrel";
    settings.coreLogPath = dir_ + "/sing-box.log";
    settings.helperTimeout = std::chrono::milliseconds(2000);
    registry_.add(createKarvoEnginePlugin(settings));
    events_.listen({.onEvent = [this](const Value& event) { events.push_back(event); }});
  }
  void TearDown() override {
    events_.cancel();
    daemon_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  MethodResult call(const std::string& method, const Value& arguments = {}) {
    std::optional<MethodResult> answer;
    toolkit::MethodChannel(messenger_.app(), kEngineChannel)
        .invokeMethod(method, arguments, [&answer](MethodResult r) { answer = std::move(r); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000)) << method;
    // Events posted before the answer have landed by now; let any stragglers in too.
    QCoreApplication::processEvents();
    return answer.value_or(MethodResult{Value()});
  }
  // The "blocking" member of the last status event, or "none".
  [[nodiscard]] std::string lastBlocking() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      const Value* type = it->find("type");
      if (!type || type->asString() != "status") continue;
      const Value* blocking = it->find("blocking");
      return blocking && blocking->isBool() ? (blocking->asBool() ? "true" : "false") : "none";
    }
    return "none";
  }

  std::string dir_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  toolkit::Messenger messenger_;
  toolkit::PluginRegistry registry_{messenger_};
  toolkit::EventChannel events_{messenger_.app(), kEngineEventChannel};
  std::vector<Value> events;
};

Map startArguments() {
  return Map{{"config", R"({"log":{}})"}, {"clashPort", 1}, {"clashSecret", "s"}};
}

TEST_F(PluginBlockTest, AFailedStartKeepsTheBlockItAskedForAndSaysItHolds) {
  // A core still runs: the plugin replaces it without opening a gap in the block.
  daemon_->answer("status", R"({"ok":true,"running":true,"blocking":true})");
  daemon_->answer("stop", R"({"ok":true})");
  daemon_->answer("start", R"({"ok":false,"error":"sing-box refused the config"})");
  const MethodResult result = call("start", startArguments());
  const auto* error = std::get_if<toolkit::MethodError>(&result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, "start_failed");
  EXPECT_EQ(error->message, "sing-box refused the config");
  EXPECT_EQ(daemon_->asked(),
            (std::vector<std::string>{"status", "stop:keep", "start:on", "stop:keep", "status"}));
  EXPECT_EQ(lastBlocking(), "true");
  const std::vector<Json> requests = daemon_->requests();
  EXPECT_EQ(requests[2]["config_path"], dir_ + "/ostrel/config.json");

  // Without the block asked for, nothing is kept.
  daemon_->forget();
  daemon_->answer("status", R"({"ok":true,"running":false,"blocking":false})");
  Map off = startArguments();
  off["block"] = false;
  (void)call("start", off);
  EXPECT_EQ(daemon_->asked(),
            (std::vector<std::string>{"status", "start:off", "stop:drop", "status"}));
  EXPECT_EQ(lastBlocking(), "false");
}

TEST_F(PluginBlockTest, OnlyAStopAskedToKeepTheBlockKeepsIt) {
  daemon_->answer("stop", R"({"ok":true})");
  daemon_->answer("status", R"({"ok":true,"running":false,"blocking":true})");
  const MethodResult kept = call("stop", Map{{"keepBlock", true}});
  EXPECT_TRUE(std::holds_alternative<Value>(kept));
  EXPECT_EQ(lastBlocking(), "true");

  daemon_->answer("status", R"({"ok":true,"running":false,"blocking":false})");
  (void)call("stop");
  (void)call("stop", Map{{"keepBlock", "yes"}});  // not a boolean: the user's stop
  EXPECT_EQ(daemon_->asked(), (std::vector<std::string>{"stop:keep", "status", "stop:drop",
                                                        "status", "stop:drop", "status"}));
  EXPECT_EQ(lastBlocking(), "false");
}

TEST_F(PluginBlockTest, StatusAndHelperStatusCarryTheDaemonsWord) {
  daemon_->answer("status", R"({"ok":true,"running":false,"blocking":true,"build":"2027"})");
  const MethodResult status = call("status");
  ASSERT_TRUE(std::holds_alternative<Value>(status));
  const Value* blocking = std::get<Value>(status).find("blocking");
  ASSERT_NE(blocking, nullptr);
  EXPECT_EQ(*blocking, Value(true));
  const MethodResult helper = call("helperStatus");
  ASSERT_TRUE(std::holds_alternative<Value>(helper));
  EXPECT_EQ(std::get<Value>(helper),
            Value(Map{{"running", false}, {"pid", 0}, {"build", "2027"}, {"blocking", true}}));

  // A daemon from before the block says nothing: not blocking.
  daemon_->answer("status", R"({"ok":true,"running":false})");
  EXPECT_EQ(*std::get<Value>(call("status")).find("blocking"), Value(false));
}

}  // namespace
}  // namespace karvo::engine
