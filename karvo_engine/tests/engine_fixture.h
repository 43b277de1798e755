// The engine plugin end to end: a test root with ostrel-helper-dev and the fake core, the plugin
// registered on a messenger as the runner does, and the app end of both channels with every
// event and answer recorded in arrival order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_channel.h"
#include "helper_support.h"
#include "messenger.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::engine::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One thing the app end saw: an event ("event") or a call's answer ("answer").
struct Seen {
  std::string kind;
  toolkit::Value value;  // the event, or the answer's result
  std::optional<toolkit::MethodError> error;
  bool notImplemented = false;
  std::string method;  // answers only
  Clock::time_point at;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts ostrel-helper-dev ROOT; `env` reaches the fake core (FAKE_SING_BOX_* switches).
  void startHelper(std::vector<std::string> env = {});
  // Registers a new plugin (dropping the previous one) and listens on its event channel.
  void makePlugin();
  void dropPlugin();

  // Sends a call and waits for its answer (recorded in seen_ as well).
  Seen call(const std::string& method, const toolkit::Value& arguments = {},
            std::chrono::milliseconds timeout = 30s);
  // Sends a call without waiting; its answer is recorded in seen_ when it comes.
  void callAsync(const std::string& method, const toolkit::Value& arguments = {});
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  [[nodiscard]] std::vector<Seen> events(const std::string& type = "") const;
  [[nodiscard]] std::vector<std::string> statusStates() const;  // "connecting", "error:TEXT", ...

  // An admitted configuration with a selector "karvo" over "exit-a" and "exit-b" whose control
  // API is on `port` with `secret`.
  [[nodiscard]] static std::string config(int port, const std::string& secret);
  [[nodiscard]] toolkit::Value startArguments(const std::string& selected = "auto");

  [[nodiscard]] std::string socketPath() const { return root_->path() + "/run/ostrel-helper.sock"; }
  [[nodiscard]] std::string coreLog() const;
  [[nodiscard]] std::string coreLogPath() const {
    return root_->path() + "/var/log/ostrel/sing-box.log";
  }
  [[nodiscard]] std::string configDir() const { return data_->path() + "/ostrel"; }
  [[nodiscard]] std::string configPath() const { return configDir() + "/config.json"; }
  // The core's pid from the daemon, 0 when it runs none.
  [[nodiscard]] int64_t corePid() const;

  std::unique_ptr<ostrel::testing::TempDir> root_;
  std::unique_ptr<ostrel::testing::TempDir> data_;  // XDG_DATA_HOME, inside the home directory
  std::unique_ptr<ostrel::testing::HelperProcess> helper_;
  std::unique_ptr<toolkit::Messenger> messenger_;
  std::unique_ptr<toolkit::PluginRegistry> registry_;
  std::unique_ptr<toolkit::EventChannel> events_;
  std::vector<Seen> seen_;
  int port_ = 0;
  std::string secret_ = "s3cret-for-tests";
  // Called on the main thread as each event arrives, before it is recorded.
  std::function<void(const toolkit::Value&)> onEvent_;
};

}  // namespace karvo::engine::testing

namespace karvo::toolkit {
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << toDebugString(v);
}
}  // namespace karvo::toolkit
