// The engine plugin end to end; see engine_fixture.h.
#include "engine_fixture.h"

#include <QTest>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "helper_paths.h"
#include "karvo_engine_plugin.h"

namespace karvo::engine::testing {

using toolkit::Map;
using toolkit::MethodResult;
using toolkit::Value;

// The fixture builds a complete small installation for each test: a temporary root for the daemon,
// a data folder in the user's home, and environment variables that point the plugin at both. Tests
// then start the daemon and the plugin separately, so either can be absent or replaced. Events and
// answers all go into one list, seen_, in order of arrival, and the query methods filter that
// list. Nothing arrives unless the Qt event loop runs, so every wait goes through waitFor().
void EngineFixture::SetUp() {
  root_ = std::make_unique<ostrel::testing::TempDir>();
  // The daemon takes the configuration only from inside the user's home.
  data_ = std::make_unique<ostrel::testing::TempDir>(ostrel::testing::homeDirectory(),
                                                     ".karvo-engine-test");
  ostrel::testing::prepareRoot(root_->path(), ostrel::testing::selfExecutable());
  ::setenv(kHelperSocketOverride, socketPath().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
  port_ = ostrel::testing::freeLoopbackPort();
}

void EngineFixture::TearDown() {
  // The plugin goes first, while the daemon it talks to still exists; the environment is restored
  // once neither can use it.
  dropPlugin();
  helper_.reset();
  ::unsetenv(kHelperSocketOverride);
  ::unsetenv("XDG_DATA_HOME");
}

void EngineFixture::startHelper(std::vector<std::string> env) {
  helper_ = std::make_unique<ostrel::testing::HelperProcess>(root_->path(), std::move(env));
  // ASSERT returns only from this method. The calling test goes on, with the failure recorded.
  ASSERT_TRUE(helper_->ready());
}

void EngineFixture::makePlugin() {
  // The old registry refers to the old messenger, so both must be gone before messenger_ is
  // assigned again.
  dropPlugin();
  messenger_ = std::make_unique<toolkit::Messenger>();
  registry_ = std::make_unique<toolkit::PluginRegistry>(*messenger_);
  registry_->add(createKarvoEnginePlugin());
  events_ = std::make_unique<toolkit::EventChannel>(messenger_->app(), kEngineEventChannel);
  events_->listen({.onEvent = [this](const Value& event) {
    // Runs before the event is recorded, so a callback that looks at seen_ does not find the
    // current event there.
    if (onEvent_) onEvent_(event);
    seen_.push_back({"event", event, std::nullopt, false, "", Clock::now()});
  }});
}

void EngineFixture::dropPlugin() {
  // Torn down from the user's side inwards: the subscription, then the plugin, and the messenger
  // last because the others use it. On the first call all are empty and nothing happens.
  if (events_) events_->cancel();
  events_.reset();
  registry_.reset();
  // Answers of calls dropped with the plugin are still on their way; let them land.
  if (messenger_) QCoreApplication::processEvents();
  messenger_.reset();
}

void EngineFixture::callAsync(const std::string& method, const Value& arguments) {
  toolkit::MethodChannel(messenger_->app(), kEngineChannel)
      .invokeMethod(method, arguments, [this, method](MethodResult r) {
        Seen s{"answer", {}, std::nullopt, false, method, Clock::now()};
        // The result is one of three kinds. A null answer leaves `value` at its default with no
        // error set, so tests check the error first.
        if (auto* v = std::get_if<Value>(&r)) s.value = *v;
        if (auto* e = std::get_if<toolkit::MethodError>(&r)) s.error = *e;
        if (std::holds_alternative<toolkit::NotImplemented>(r)) s.notImplemented = true;
        seen_.push_back(std::move(s));
      });
}

Seen EngineFixture::call(const std::string& method, const Value& arguments,
                         std::chrono::milliseconds timeout) {
  // Earlier answers to the same method stay in the list, so they are counted to tell the new one
  // apart. With two "status" answers present, `before` is 2 and the search below takes the third.
  // An asynchronous call of the same method still under way could be mistaken for it.
  const size_t before = std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return s.kind == "answer" && s.method == method;
  });
  callAsync(method, arguments);
  // An index rather than a pointer, since the list may grow and move while the loop runs.
  std::optional<size_t> answer;
  waitFor(
      [&] {
        size_t n = 0;
        for (size_t i = 0; i < seen_.size(); ++i) {
          const Seen& s = seen_[i];
          if (s.kind == "answer" && s.method == method && n++ == before) {
            answer = i;
            return true;
          }
        }
        return false;
      },
      timeout);
  if (!answer) {
    // Records a failure and returns an error answer of its own, so the caller can continue without
    // a special case.
    ADD_FAILURE() << method << ": no answer within " << timeout.count() << " ms";
    return Seen{"answer", {}, toolkit::MethodError{"test", "no answer", {}}, false, method, {}};
  }
  return seen_[*answer];
}

bool EngineFixture::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // Runs the event loop between checks. A plain sleep would block the very answers and events
  // being waited for.
  return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

std::vector<Seen> EngineFixture::events(const std::string& type) const {
  std::vector<Seen> out;
  for (const Seen& s : seen_) {
    if (s.kind != "event") continue;
    const Value* t = s.value.find("type");
    // An empty type selects all events, including those without a "type" member.
    if (type.empty() || (t && t->isString() && t->asString() == type)) out.push_back(s);
  }
  return out;
}

std::vector<std::string> EngineFixture::statusStates() const {
  std::vector<std::string> out;
  for (const Seen& s : events("status")) {
    std::string state = s.value.find("state")->asString();
    // Joins state and reason into one string, such as "error:the tunnel stopped", so a test can
    // compare a whole sequence at once.
    if (const Value* e = s.value.find("error")) state += ":" + e->asString();
    out.push_back(state);
  }
  return out;
}

std::string EngineFixture::config(int port, const std::string& secret) {
  // The ordered type writes members in the order given here. The selector's tag is the name that
  // appears in the core's log when a location is switched.
  nlohmann::ordered_json c = {
      {"log", {{"level", "info"}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "karvo"}, {"outbounds", {"exit-a", "exit-b"}}},
        {{"type", "vless"}, {"tag", "exit-a"}, {"server", "127.0.0.1"}, {"server_port", 9}},
        {{"type", "vless"}, {"tag", "exit-b"}, {"server", "127.0.0.1"}, {"server_port", 7}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", secret}}}}}};
  return c.dump();
}

Value EngineFixture::startArguments(const std::string& selected) {
  // The port and secret are given twice, inside the configuration for the core and beside it for
  // the plugin; they must match or the plugin cannot reach the API.
  return Map{{"config", config(port_, secret_)},
             {"selected", selected},
             {"clashPort", port_},
             {"clashSecret", secret_}};
}

std::string EngineFixture::coreLog() const {
  return ostrel::testing::readFile(coreLogPath());
}

int64_t EngineFixture::corePid() const {
  const std::string answer =
      ostrel::testing::request(root_->path() + "/run/ostrel-helper.sock", R"({"op":"status"})");
  // Parsing without exceptions turns an empty or broken answer into a non-object, which then
  // counts as no running core.
  const auto j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object() || !j.value("running", false)) return 0;
  return j.value("pid", int64_t{0});
}

}  // namespace karvo::engine::testing
