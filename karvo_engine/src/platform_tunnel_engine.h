// The TunnelEngine over the engine channels: calls become requests on "ostrel/engine", the
// plugin's events on "ostrel/engine/events" become statusChanged and statsReceived. It remembers
// what the last start applied and makes sure every configuration it sends carries a local
// control API with a secret (see clash_config.h).
//
// Error answers of the channel are thrown as EnginePlatformError (the plugin's code and message);
// "not implemented" as EngineNotImplemented.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/tunnel_engine.h"
#include "event_channel.h"
#include "method_channel.h"

namespace karvo::engine {

class PlatformTunnelEngine : public TunnelEngine {
  Q_OBJECT

 public:
  // `app`: the app end of the messenger. `storedSecret`: the control-API secret kept in secure
  // storage, when there is one.
  PlatformTunnelEngine(toolkit::BinaryMessenger& app, std::optional<std::string> storedSecret,
                       QObject* parent = nullptr);
  ~PlatformTunnelEngine() override;

  TunnelEngine& statusStream() override;
  [[nodiscard]] TunnelStatus currentStatus() const override { return currentStatus_; }
  [[nodiscard]] std::optional<AppliedProfile> applied() const override { return applied_; }

  QCoro::Task<bool> prepare() override;
  QCoro::Task<> start(Json profile, EngineOptions options) override;
  QCoro::Task<> stop(StopBlock block = StopBlock::drop) override;
  QCoro::Task<> select(std::string tag) override;
  QCoro::Task<TunnelStatus> refreshStatus() override;
  QCoro::Task<std::optional<HelperStatus>> helperStatus() override;
  QCoro::Task<std::vector<std::string>> recentLog() override;
  QCoro::Task<> dispose() override;

  struct ClashEndpoint {
    int port = 0;
    std::string secret;
  };
  // The control-API endpoint of the core last started (or the stored secret with the default
  // port, or with the port the daemon names for a core found running by refreshStatus()).
  [[nodiscard]] const std::optional<ClashEndpoint>& clashApi() const { return clashApi_; }

  // Decoding of the plugin's maps (exposed for tests).
  [[nodiscard]] static TunnelStatus decodeStatus(const toolkit::Value& map);
  [[nodiscard]] static TunnelStats decodeStats(const toolkit::Value& map);

 private:
  QCoro::Task<toolkit::Value> _invoke(std::string method, toolkit::Value arguments = {});
  void _subscribe();
  void _onEvent(const toolkit::Value& event);
  void _publishStatus(const TunnelStatus& status);
  [[nodiscard]] const std::string& _generatedClashSecret();

  toolkit::MethodChannel calls_;
  toolkit::EventChannel events_;
  bool subscribed_ = false;
  bool closed_ = false;
  TunnelStatus currentStatus_;
  std::optional<std::string> generatedSecret_;
  std::optional<ClashEndpoint> clashApi_;
  std::optional<AppliedProfile> applied_;
};

}  // namespace karvo::engine
