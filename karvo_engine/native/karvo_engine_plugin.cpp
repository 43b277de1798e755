// The engine plugin: the native end of the engine channels, its tunnel operations and the
// traffic statistics.
#include "karvo_engine_plugin.h"

#include <sys/stat.h>
#include <syslog.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "clash_client.h"
#include "event_channel.h"
#include "helper_client.h"
#include "helper_paths.h"
#include "helper_service.h"
#include "method_channel.h"
#include "serial_worker.h"
#include "socket_transport.h"
#include "user_config_file.h"

namespace karvo::engine {

using toolkit::EventSink;
using toolkit::Map;
using toolkit::MethodCall;
using toolkit::MethodError;
using toolkit::MethodResultSink;
using toolkit::Value;
using namespace std::chrono_literals;

EnginePluginSettings EnginePluginSettings::installed() {
  EnginePluginSettings s;
  s.socketPath = helperSocketPath();
  s.configDirectory = userConfigDirectory();
  s.coreLogPath = engine::coreLogPath();
  s.bundled = HelperService::isBundled();
  return s;
}

namespace {

constexpr auto kPollInterval = 200ms;
constexpr auto kSocketWait = 10s;
constexpr auto kCoreWait = 10s;
constexpr auto kApiWait = 10s;
constexpr auto kStatsPeriod = 1000ms;
constexpr char kAuto[] = "auto";

// The worker is being torn down: the operation ends without an answer of its own.
struct ShuttingDown {};

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void systemLog(const std::string& line) {
  ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
}

class KarvoEnginePlugin : public toolkit::Plugin, public toolkit::StreamHandler {
 public:
  explicit KarvoEnginePlugin(EnginePluginSettings settings)
      : settings_(std::move(settings)),
        worker_(std::make_unique<SerialWorker>()),
        helper_(std::make_shared<SocketTransport>(settings_.socketPath, settings_.helperTimeout,
                                                  &worker_->cancellation())),
        configFile_(settings_.configDirectory) {}

  ~KarvoEnginePlugin() override {
    if (platform_) {
      toolkit::MethodChannel(*platform_, kEngineChannel).setMethodCallHandler({});
      events_->setStreamHandler(nullptr);
    }
    // Interrupts the running operation's waits and joins the worker before any field it uses
    // goes away.
    worker_.reset();
  }

  [[nodiscard]] std::string name() const override { return "KarvoEnginePlugin"; }

  void registerWith(toolkit::BinaryMessenger& platform) override {
    platform_ = &platform;
    toolkit::MethodChannel(platform, kEngineChannel)
        .setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
          handle(call, std::move(result));
        });
    events_ = std::make_unique<toolkit::EventChannel>(platform, kEngineEventChannel);
    events_->setStreamHandler(this);
  }

  std::optional<MethodError> onListen(const Value&, EventSink sink) override {
    worker_->submit([this, sink] { sink_ = sink; });
    return std::nullopt;
  }

  std::optional<MethodError> onCancel(const Value&) override {
    worker_->submit([this] { sink_.reset(); });
    return std::nullopt;
  }

 private:
  void handle(const MethodCall& call, MethodResultSink result) {
    const std::string& method = call.method;
    const Value& args = call.arguments;
    if (method == "prepare") {
      worker_->submit([this, result] {
        HelperService::prepare([this, result](bool ready) { answer(result, ready); });
      });
    } else if (method == "start") {
      const Value* config = args.find("config");
      if (config == nullptr || !config->isString()) {
        result.error("bad_args", "start requires a config");
        return;
      }
      const Value* selected = args.find("selected");
      const Value* port = args.find("clashPort");
      const Value* secret = args.find("clashSecret");
      const Value* startId = args.find("startId");
      const Value* block = args.find("block");
      worker_->submit([this, result, config = config->asString(),
                       selected = selected && selected->isString() ? selected->asString() : kAuto,
                       port = port && port->isInt() ? port->asInt() : int64_t{0},
                       secret = secret && secret->isString() ? secret->asString() : std::string(),
                       startId = startId && startId->isInt() ? startId->asInt() : int64_t{0},
                       block = !(block && block->isBool() && !block->asBool())] {
        startId_ = startId;
        start(config, selected, port, secret, block, result);
        startId_ = 0;
      });
    } else if (method == "stop") {
      const Value* keep = args.find("keepBlock");
      worker_->submit(
          [this, result, keep = keep && keep->isBool() && keep->asBool()] { stop(keep, result); });
    } else if (method == "select") {
      const Value* tag = args.find("tag");
      if (tag == nullptr || !tag->isString()) {
        result.error("bad_args", "select requires a tag");
        return;
      }
      worker_->submit([this, result, tag = tag->asString()] { select(tag, result); });
    } else if (method == "status") {
      worker_->submit([this, result] { status(result); });
    } else if (method == "helperStatus") {
      worker_->submit([this, result] { helperStatus(result); });
    } else {
      result.notImplemented();
    }
  }

  // --- worker thread from here on ---

  static void answer(const MethodResultSink& result, const Value& value) { result.success(value); }

  void emitEvent(const Value& event) const {
    if (sink_) sink_->success(event);
  }

  void publish(const std::string& state, const std::optional<std::string>& error, int64_t since) {
    state_ = state;
    failure_ = error;
    since_ = since;
    Map event{{"type", "status"}, {"state", state}};
    if (error) event["error"] = *error;
    if (since > 0) event["since"] = since;
    event["blocking"] = blocking_;
    // A status a numbered start causes carries that number, so the app can tell it from the
    // outcome of an older start that was still queued here.
    if (startId_ != 0) event["startId"] = startId_;
    emitEvent(event);
  }

  void sleepOrStop(std::chrono::milliseconds duration) {
    if (!worker_->cancellation().sleepFor(duration)) throw ShuttingDown{};
  }

  [[nodiscard]] std::string exitedText(const std::string& error) const {
    return "sing-box exited (" + (error.empty() ? std::string("no exit error reported") : error) +
           ") — see " + settings_.coreLogPath;
  }

  // The helper's answer to {"op": "status"}, whose word on the block is kept; a failed exchange
  // throws and leaves what was known.
  HelperReply askStatus() {
    const HelperReply reply = helper_.send({{"op", "status"}});
    blocking_ = reply.blocking;
    return reply;
  }

  // What the block is after a stop: the daemon says; when it cannot be asked, a dropped block is
  // gone and a kept one is what it was.
  void learnBlockAfterStop(bool keep) {
    try {
      (void)askStatus();
    } catch (const std::exception&) {
      if (!keep) blocking_ = false;
    }
  }

  void start(const std::string& config, const std::string& selected, int64_t clashPort,
             const std::string& clashSecret, bool block, const MethodResultSink& result) {
    try {
      if (settings_.bundled) {
        const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
        while (!fileExists(settings_.socketPath) && std::chrono::steady_clock::now() < deadline) {
          sleepOrStop(kPollInterval);
        }
      }
      if (!fileExists(settings_.socketPath)) {
        const std::string text = HelperError::notInstalled().what();
        publish("error", text, 0);
        result.error("helper_missing", text);
        return;
      }
      publish("connecting", std::nullopt, 0);
      try {
        connect(config, selected, clashPort, clashSecret, block);
      } catch (const std::exception& e) {
        const std::string text = e.what();
        try {
          // The user did not end this tunnel: a block asked for stays until they do.
          (void)helper_.send({{"op", "stop"}, {"block", block ? "keep" : "drop"}});
        } catch (const std::exception&) {
          // The failure being reported is the start's; a failed stop adds nothing to act on.
        }
        learnBlockAfterStop(block);
        publish("error", text, 0);
        result.error("start_failed", text);
        return;
      }
      answer(result, Value());
    } catch (const ShuttingDown&) {
      // No answer: the plugin is going away with the application.
    }
  }

  // Steps 4 to 13 of start; throws the failure whose description becomes the error text.
  void connect(const std::string& config, const std::string& selected, int64_t clashPort,
               const std::string& clashSecret, bool block) {
    const std::string path = configFile_.write(config);
    const HelperReply reply = startHelper(path, selected, block);
    if (!reply.ok) {
      throw HelperError::refused(reply.error.empty() ? "the helper refused to start sing-box"
                                                     : reply.error);
    }

    // The core: the daemon reports it running from the moment it is spawned.
    auto deadline = std::chrono::steady_clock::now() + kCoreWait;
    while (true) {
      std::optional<HelperReply> status;
      try {
        status = askStatus();
      } catch (const std::exception&) {
        // Counts as "not running yet".
      }
      if (status && status->running) break;
      if (status && !status->error.empty()) throw HelperError::refused(exitedText(status->error));
      sleepOrStop(kPollInterval);
      if (std::chrono::steady_clock::now() >= deadline) {
        throw HelperError::refused("timed out waiting for sing-box to start");
      }
    }

    // The control API. A core that dies at start (bad configuration, TUN error, port taken)
    // would otherwise surface only as the API timeout, so every failed try also asks the
    // daemon whether the core still runs.
    const int port = clashPort < 0 || clashPort > 65535 ? -1 : static_cast<int>(clashPort);
    ClashClient client(port, clashSecret, &worker_->cancellation());
    deadline = std::chrono::steady_clock::now() + kApiWait;
    while (true) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw HelperError::refused("timed out waiting for the clash api");
      }
      try {
        (void)client.request("GET", "/version");
        break;
      } catch (const std::exception&) {
        // Not up yet; see whether the core is still there.
      }
      std::optional<HelperReply> status;
      try {
        status = askStatus();
      } catch (const std::exception&) {
        // The daemon's silence proves nothing about the core; keep waiting for the API.
      }
      if (status && !status->running) throw HelperError::refused(exitedText(status->error));
      sleepOrStop(kPollInterval);
    }

    if (selected != kAuto) {
      const std::string body = nlohmann::json{{"name", selected}}.dump();
      (void)client.request("PUT", "/proxies/karvo", body);
    }

    ClashTotals totals;
    try {
      totals = client.totals();
    } catch (const std::exception&) {
      totals = {};  // the first tick then reports the whole total so far
    }
    lastUp_ = totals.up;
    lastDown_ = totals.down;
    clash_.emplace(client);
    publish("connected", std::nullopt, nowMillis());
    startStats();
  }

  HelperReply startHelper(const std::string& configPath, const std::string& selected, bool block) {
    std::optional<HelperReply> reply;
    std::exception_ptr failure;
    try {
      // The core still running is replaced; its block stays across the gap.
      if (askStatus().running) (void)helper_.send({{"op", "stop"}, {"block", "keep"}});
      reply = helper_.send({{"op", "start"},
                            {"config_path", configPath},
                            {"selected", selected},
                            {"block", block ? "on" : "off"}});
    } catch (...) {
      failure = std::current_exception();
    }
    // The daemon has copied the file (or never will): it must not outlive the request.
    try {
      configFile_.remove();
    } catch (const std::exception& e) {
      systemLog(std::string("karvo: user config not removed: ") + e.what());
    }
    if (failure) std::rethrow_exception(failure);
    return *reply;
  }

  void stop(bool keepBlock, const MethodResultSink& result) {
    stopStats();
    clash_.reset();
    if (!fileExists(settings_.socketPath)) {
      blocking_ = false;  // no daemon, no block
      publish("disconnected", std::nullopt, 0);
      answer(result, Value());
      return;
    }
    std::string text;
    try {
      const HelperReply reply =
          helper_.send({{"op", "stop"}, {"block", keepBlock ? "keep" : "drop"}});
      if (reply.ok) {
        learnBlockAfterStop(keepBlock);
        publish("disconnected", std::nullopt, 0);
        answer(result, Value());
        return;
      }
      text = reply.error;
    } catch (const std::exception& e) {
      text = e.what();
    }
    learnBlockAfterStop(true);
    publish("error", text, 0);
    result.error("stop_failed", text);
  }

  void select(const std::string& tag, const MethodResultSink& result) {
    if (!clash_) {
      result.error("select_failed", "the tunnel is not running");
      return;
    }
    try {
      (void)clash_->request("PUT", "/proxies/karvo", nlohmann::json{{"name", tag}}.dump());
    } catch (const std::exception& e) {
      result.error("select_failed", e.what());
      return;
    }
    answer(result, Value());
  }

  void status(const MethodResultSink& result) {
    bool running = false;
    int64_t controlPort = 0;
    try {
      const HelperReply reply = askStatus();
      running = reply.running;
      controlPort = reply.controlPort;
    } catch (const std::exception&) {
      // An unreachable daemon runs no core.
    }
    if (running && state_ == "disconnected") publish("connected", std::nullopt, 0);
    if (!running && (state_ == "connected" || state_ == "connecting")) {
      publish("disconnected", std::nullopt, 0);
    }
    Map map{{"state", state_}};
    if (failure_) map["error"] = *failure_;
    if (since_ > 0) map["since"] = since_;
    map["blocking"] = blocking_;
    // The control port of the running core's configuration, as the daemon names it: an app that
    // finds a core it did not start (left by an earlier run) asks its control API there.
    if (running && controlPort > 0) map["controlPort"] = controlPort;
    answer(result, map);
  }

  void helperStatus(const MethodResultSink& result) {
    try {
      const HelperReply reply = askStatus();
      answer(result, Map{{"running", reply.running},
                         {"pid", reply.pid},
                         {"build", reply.build},
                         {"blocking", reply.blocking}});
    } catch (const std::exception&) {
      answer(result, Value());
    }
  }

  void startStats() {
    stopStats();
    statsTimer_ = worker_->startTimer(kStatsPeriod, [this] { tick(); });
  }

  void stopStats() {
    if (statsTimer_) worker_->cancelTimer(*statsTimer_);
    statsTimer_.reset();
  }

  void tick() {
    if (!clash_) return;
    try {
      const ClashTotals totals = clash_->totals();
      const int64_t up = std::max<int64_t>(totals.up - lastUp_, 0);
      const int64_t down = std::max<int64_t>(totals.down - lastDown_, 0);
      lastUp_ = totals.up;
      lastDown_ = totals.down;
      emitEvent(Map{{"type", "stats"},
                    {"up", up},
                    {"down", down},
                    {"totalUp", totals.up},
                    {"totalDown", totals.down}});
      return;
    } catch (const std::exception&) {
      // Unreadable this second; whether the core is gone decides below.
    }
    try {
      if (askStatus().running) return;
    } catch (const std::exception&) {
      // An unreachable daemon counts as a stopped core.
    }
    stopStats();
    clash_.reset();
    publish("error", "the tunnel stopped", 0);
  }

  const EnginePluginSettings settings_;
  std::unique_ptr<SerialWorker> worker_;
  const HelperClient helper_;
  const UserConfigFile configFile_;
  toolkit::BinaryMessenger* platform_ = nullptr;
  std::unique_ptr<toolkit::EventChannel> events_;

  // Worker thread only.
  std::optional<EventSink> sink_;
  std::optional<ClashClient> clash_;
  std::optional<SerialWorker::TimerId> statsTimer_;
  int64_t startId_ = 0;  // the number of the start being run, 0 outside a start
  std::string state_ = "disconnected";
  int64_t since_ = 0;
  std::optional<std::string> failure_;
  bool blocking_ = false;  // the daemon's last word on its block
  int64_t lastUp_ = 0;
  int64_t lastDown_ = 0;
};

}  // namespace

std::unique_ptr<toolkit::Plugin> createKarvoEnginePlugin() {
  return createKarvoEnginePlugin(EnginePluginSettings::installed());
}

std::unique_ptr<toolkit::Plugin> createKarvoEnginePlugin(EnginePluginSettings settings) {
  return std::make_unique<KarvoEnginePlugin>(std::move(settings));
}

}  // namespace karvo::engine
