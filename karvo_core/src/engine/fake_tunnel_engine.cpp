// A scripted TunnelEngine for the tunnel controller's tests.
#include "engine/fake_tunnel_engine.h"

#include <QMetaObject>

namespace karvo {

// Records each call, answers from the scripted fields and delivers signals through the event loop.
// A published status becomes current at once, but listeners hear of it only after control returns
// to the loop, so a test must let events run before it checks what they received.
void FakeTunnelEngine::publish(const TunnelStatus& status) {
  current_ = status;
  if (disposed) return;
  QMetaObject::invokeMethod(
      this,
      [this, status] {
        if (!disposed) Q_EMIT statusChanged(status);
      },
      Qt::QueuedConnection);
}

void FakeTunnelEngine::publishStats(const TunnelStats& stats) {
  if (disposed) return;
  QMetaObject::invokeMethod(
      this,
      [this, stats] {
        // Checked again because dispose may run between queueing and delivery.
        if (!disposed) Q_EMIT statsReceived(stats);
      },
      Qt::QueuedConnection);
}

TunnelEngine& FakeTunnelEngine::statusStream() {
  subscribed = true;
  return *this;
}

QCoro::Task<bool> FakeTunnelEngine::prepare() {
  calls.emplace_back("prepare");
  co_return prepareAnswer;
}

QCoro::Task<> FakeTunnelEngine::start(Json profile, EngineOptions options) {
  calls.emplace_back("prepare");
  // A refused permission leaves only "prepare" in calls, with no profile or options stored.
  if (!prepareAnswer) throw TunnelStateError(std::string(kVpnPermissionDenied));
  subscribed = true;
  calls.emplace_back("start");
  applied_ = AppliedProfile{profileDigest(profile.dump()), options.selected};
  startedProfiles.push_back(std::move(profile));
  startedOptions.push_back(options);
  // Stamped as the plugin stamps the statuses of a numbered start.
  for (TunnelStatus s : startPublishes) {
    // A start numbered 7 stamps 7 on statuses without a number; number 0 stamps nothing.
    if (!s.startId && options.startId != 0) s.startId = options.startId;
    publish(s);
  }
  // Thrown last, so a failing start still leaves its profile applied and its statuses queued.
  if (startError) std::rethrow_exception(startError);
  co_return;
}

QCoro::Task<> FakeTunnelEngine::stop(StopBlock block) {
  calls.emplace_back("stop");
  stopBlocks.push_back(block);
  // Thrown before the default status is published, so a failed stop keeps the current status.
  if (stopError) std::rethrow_exception(stopError);
  publish(TunnelStatus{});
  co_return;
}

QCoro::Task<> FakeTunnelEngine::select(std::string tag) {
  calls.push_back("select:" + tag);
  if (selectError) std::rethrow_exception(selectError);
  // Without an earlier start there is no applied profile, and the selection shows only in calls.
  if (applied_) applied_ = applied_->withSelected(tag);
  co_return;
}

QCoro::Task<TunnelStatus> FakeTunnelEngine::refreshStatus() {
  calls.emplace_back("status");
  // Emits the status again even if it has not changed.
  publish(current_);
  co_return current_;
}

QCoro::Task<std::optional<HelperStatus>> FakeTunnelEngine::helperStatus() {
  calls.emplace_back("helperStatus");
  co_return helperAnswer;
}

QCoro::Task<std::vector<std::string>> FakeTunnelEngine::recentLog() {
  calls.emplace_back("engineLog");
  co_return std::vector<std::string>{};
}

QCoro::Task<> FakeTunnelEngine::dispose() {
  disposed = true;
  co_return;
}

}  // namespace karvo
