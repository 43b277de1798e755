// The application's end of the remote control (karvoctl connect / disconnect / status --app): it
// listens on the remote-control events of the toolkit's RemoteControlPlugin, acts through the
// tunnel controller, which stays the one owner of the tunnel, and answers each command once.
//
// Commands and their answers (the "result" of a successful answer):
//   "connect" [location]  selects the location (id, name or outbound tag, any case; "auto" for the
//                         automatic choice) and connects unless the tunnel is already up or
//                         starting, where the selection alone re-targets it. Waits for the
//                         attempt's outcome; answers the status, or the error "connect_failed"
//                         with the failure text. Errors: "no_subscription", "unknown_location".
//   "disconnect"          stops the tunnel; answers the status once the engine reports it down
//                         (or after a few seconds).
//   "status"              the status.
// The status is one JSON object with stable members:
//   {"state": "disconnected|connecting|connected|reconnecting|error",
//    "location": id or "auto" (null without a subscription), "locationName": text or null,
//    "sessionSeconds": whole seconds of this session, "error": text or null}
//
// Construction, in the application's runtime once the controller exists:
//   RemoteControlParts parts;
//   parts.messenger = &_messenger.app();
//   parts.controller = _tunnel.get();
//   parts.manifest = [this] { return _provider->currentSnapshot().manifest; };
//   _remote = std::make_unique<RemoteControl>(std::move(parts));
// It must go before the messenger and the controller do.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "event_channel.h"
#include "manifest/app_manifest.h"
#include "state/tunnel_controller.h"
#include "value.h"

namespace karvo {

struct RemoteControlParts {
  toolkit::BinaryMessenger* messenger = nullptr;  // the app end
  TunnelController* controller = nullptr;
  // The manifest of the current subscription snapshot, or none when no subscription is usable.
  std::function<std::optional<AppManifest>()> manifest;
};

class RemoteControl : public QObject {
  Q_OBJECT
 public:
  // Starts listening at once.
  explicit RemoteControl(RemoteControlParts parts, QObject* parent = nullptr);
  ~RemoteControl() override;

  // The status object described above.
  [[nodiscard]] toolkit::Value status() const;

 private:
  QCoro::Task<> _handle(int64_t id, std::string command, toolkit::Value args);
  QCoro::Task<toolkit::Value> _connect(const toolkit::Value& args);
  QCoro::Task<> _settleStopped();
  void _answer(int64_t id, const toolkit::Value& result) const;
  void _fail(int64_t id, const std::string& code, const std::string& message) const;

  RemoteControlParts _parts;
  std::unique_ptr<toolkit::EventChannel> _events;
};

// Thrown inside a command's handling; becomes its error answer.
struct RemoteCommandError {
  std::string code;
  std::string message;
};

}  // namespace karvo
