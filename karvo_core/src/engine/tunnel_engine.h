// The application's door to the tunnel: the TunnelEngine interface and its records. The one
// implementation over the engine channels is PlatformTunnelEngine (karvo_engine/src); the tunnel
// controller codes against this interface and its tests use FakeTunnelEngine.
//
// Streams are Qt signals: statusChanged and statsReceived are emitted asynchronously (after the
// event that caused them has been handled), in order, and never after dispose(). Every operation
// completes on the UI thread.
#pragma once

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QObject>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// In this order, with these names (the plugin reports states by name). The plugin never reports
// `reconnecting`; the application derives it.
enum class TunnelState { disconnected, connecting, connected, reconnecting, error };

inline constexpr std::string_view kTunnelStateNames[] = {"disconnected", "connecting", "connected",
                                                         "reconnecting", "error"};

[[nodiscard]] constexpr std::string_view tunnelStateName(TunnelState state) {
  return kTunnelStateNames[static_cast<int>(state)];
}

struct TunnelStatus {
  TunnelState state = TunnelState::disconnected;
  std::optional<std::string> error;
  std::optional<QDateTime> since;  // local time at which the state was entered
  // The start whose outcome this is (EngineOptions::startId); none for statuses no start caused,
  // such as a stop or a status query.
  std::optional<int64_t> startId = std::nullopt;
  // Whether the helper daemon blocks every connection outside the tunnel right now, as last
  // learned from it; none when the status does not say.
  std::optional<bool> blocking = std::nullopt;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// Bytes since the previous statistics event, and the core's running totals.
struct TunnelStats {
  int64_t up = 0;
  int64_t down = 0;
  int64_t totalUp = 0;
  int64_t totalDown = 0;
  friend bool operator==(const TunnelStats&, const TunnelStats&) = default;
};

// The helper daemon's own status, for the diagnostic report.
struct HelperStatus {
  bool running = false;
  int64_t pid = 0;
  std::string build;
  bool blocking = false;  // connections outside the tunnel are blocked now
  friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
};

// What the last start applied: the digest of the exact configuration text sent, and the location
// selected with it or by a later select.
struct AppliedProfile {
  std::string digest;
  std::string tag;
  [[nodiscard]] AppliedProfile withSelected(std::string newTag) const {
    return {digest, std::move(newTag)};
  }
  friend bool operator==(const AppliedProfile&, const AppliedProfile&) = default;
};

struct EngineOptions {
  std::string selected = "auto";  // a location tag or "auto"
  // Stamped on the statuses this start causes, so a caller can tell its own start's outcome from
  // that of an older start still queued in the plugin; 0 leaves them unstamped.
  int64_t startId = 0;
  // The daemon blocks every connection outside the tunnel from this start until a stop that
  // drops the block; false starts without it (and removes one still in place).
  bool block = true;
};

// What a stop does with the daemon's block: the user's own stop drops it; a stop the user did not
// ask for (a restart, a watchdog's give-up) keeps it, so nothing leaves while the core is down.
enum class StopBlock { drop, keep };

// A start refused before anything reached the plugin ("vpn permission denied").
class TunnelStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error answer of the engine channel, with the plugin's code and message.
class EnginePlatformError : public std::runtime_error {
 public:
  EnginePlatformError(std::string code, std::string message)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)) {}
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// The plugin does not implement the method.
class EngineNotImplemented : public std::runtime_error {
 public:
  explicit EngineNotImplemented(const std::string& method)
      : std::runtime_error("not implemented: " + method) {}
};

inline constexpr char kVpnPermissionDenied[] = "vpn permission denied";

class TunnelEngine : public QObject {
  Q_OBJECT

 public:
  using Json = nlohmann::ordered_json;

  explicit TunnelEngine(QObject* parent = nullptr) : QObject(parent) {}
  ~TunnelEngine() override = default;

  // Opens the event subscription if needed; connect to statusChanged on the result.
  virtual TunnelEngine& statusStream() = 0;
  // statsReceived carries statistics while the subscription is open.
  virtual TunnelEngine& statsStream() { return *this; }
  [[nodiscard]] virtual TunnelStatus currentStatus() const = 0;
  [[nodiscard]] virtual std::optional<AppliedProfile> applied() const = 0;

  virtual QCoro::Task<bool> prepare() = 0;
  // `profile`: the configuration built for the core.
  virtual QCoro::Task<> start(Json profile, EngineOptions options) = 0;
  virtual QCoro::Task<> stop(StopBlock block = StopBlock::drop) = 0;
  virtual QCoro::Task<> select(std::string tag) = 0;
  virtual QCoro::Task<TunnelStatus> refreshStatus() = 0;
  virtual QCoro::Task<std::optional<HelperStatus>> helperStatus() = 0;
  virtual QCoro::Task<std::vector<std::string>> recentLog() = 0;
  // Releases the subscription; no signal is emitted afterwards.
  virtual QCoro::Task<> dispose() = 0;

 Q_SIGNALS:
  void statusChanged(const karvo::TunnelStatus& status);
  void statsReceived(const karvo::TunnelStats& stats);
};

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes of `text` (64 characters).
[[nodiscard]] std::string profileDigest(std::string_view text);

}  // namespace karvo
