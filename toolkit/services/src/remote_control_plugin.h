// The remote-control receiver: hands the application the commands a remote control (karvoctl)
// sends over the single-instance socket, and takes the application's answers back.
//
// Channels:
//   "karvo/remote_control/events" (event channel)
//     one map event per command: {"id": int, "command": string, "args": {string: string}}.
//   "karvo/remote_control" (method channel)
//     "reply"  {"id": int, "result": value} or {"id": int, "error": {"code": string,
//              "message": string}} → null; answers the command with that id once. An unknown or
//              already answered id gives the error "unknown_command_id".
//
// Commands are not queued: one that arrives while nobody listens is answered at once with the
// "unavailable" error, since its sender waits and the application may never come to listen.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <set>

#include "event_channel.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::toolkit::services {

inline constexpr char kRemoteControlChannel[] = "karvo/remote_control";
inline constexpr char kRemoteControlEventChannel[] = "karvo/remote_control/events";
inline constexpr size_t kMaxWaiting = 64;

class RemoteControlPlugin : public QObject, public Plugin, private StreamHandler {
  Q_OBJECT
 public:
  explicit RemoteControlPlugin(QObject* parent = nullptr);
  ~RemoteControlPlugin() override;

  [[nodiscard]] std::string name() const override { return "RemoteControlPlugin"; }
  void registerWith(BinaryMessenger& platform) override;

 public slots:
  // A command from the socket (SingleInstance::commandReceived).
  void deliverCommand(quint64 id, const QString& command, const QVariantMap& args);

 signals:
  // The answer to command `id` in the socket's answer form (SingleInstance::answerCommand).
  void answered(quint64 id, const QJsonObject& answer);

 private:
  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override;
  std::optional<MethodError> onCancel(const Value& arguments) override;
  void _reply(const MethodCall& call, const MethodResultSink& result);

  BinaryMessenger* platform_ = nullptr;
  std::unique_ptr<EventChannel> events_;
  std::optional<EventSink> sink_;
  std::set<quint64> waiting_;  // delivered, not answered yet
};

// A channel value as JSON (integers and doubles as numbers; a map's keys in order).
[[nodiscard]] QJsonValue toJson(const Value& value);

}  // namespace karvo::toolkit::services
