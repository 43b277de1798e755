// A scripted TunnelEngine for the tunnel controller's tests: it records every call, answers as
// the test sets it up, and publishes the statuses and statistics the test pushes, with the same
// asynchronous delivery as the real engine.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "engine/tunnel_engine.h"

namespace karvo {

class FakeTunnelEngine : public TunnelEngine {
  Q_OBJECT

 public:
  explicit FakeTunnelEngine(QObject* parent = nullptr) : TunnelEngine(parent) {}

  // The script.
  bool prepareAnswer = true;
  std::exception_ptr startError;   // thrown by start after recording the call
  std::exception_ptr stopError;    // thrown by stop
  std::exception_ptr selectError;  // thrown by select
  std::optional<HelperStatus> helperAnswer;
  // The statuses start publishes before it returns (for instance connecting, connected), stamped
  // with the start's number unless they carry one.
  std::vector<TunnelStatus> startPublishes;

  // What was asked, in order: "prepare", "start", "stop", "select:TAG", "status", ...
  std::vector<std::string> calls;
  std::vector<Json> startedProfiles;
  std::vector<EngineOptions> startedOptions;
  std::vector<StopBlock> stopBlocks;  // one per "stop" in calls
  bool subscribed = false;
  bool disposed = false;

  // Publishes as a status event of the plugin would.
  void publish(const TunnelStatus& status);
  void publishStats(const TunnelStats& stats);

  TunnelEngine& statusStream() override;
  [[nodiscard]] TunnelStatus currentStatus() const override { return current_; }
  [[nodiscard]] std::optional<AppliedProfile> applied() const override { return applied_; }
  QCoro::Task<bool> prepare() override;
  QCoro::Task<> start(Json profile, EngineOptions options) override;
  QCoro::Task<> stop(StopBlock block = StopBlock::drop) override;
  QCoro::Task<> select(std::string tag) override;
  QCoro::Task<TunnelStatus> refreshStatus() override;
  QCoro::Task<std::optional<HelperStatus>> helperStatus() override;
  QCoro::Task<std::vector<std::string>> recentLog() override;
  QCoro::Task<> dispose() override;

 private:
  TunnelStatus current_;
  std::optional<AppliedProfile> applied_;
};

}  // namespace karvo
