// The remote-control receiver.
#include "remote_control_plugin.h"

#include <QJsonArray>

#include "remote_command_wire.h"

namespace karvo::toolkit::services {

namespace {

QJsonObject errorAnswer(const QString& code, const QString& message) {
  return {{"ok", false}, {"error", QJsonObject{{"code", code}, {"message", message}}}};
}

// A missing member or one that is not a string gives an empty string, so an error answer still
// carries both "code" and "message".
QString textMember(const Value& map, const std::string& key) {
  const Value* v = map.find(key);
  return v && v->isString() ? QString::fromStdString(v->asString()) : QString();
}

}  // namespace

// Lists and maps are converted recursively, so {"a": [1, true]} keeps its shape. A value that
// matches none of the tested types becomes JSON null.
QJsonValue toJson(const Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isInt()) return static_cast<qint64>(value.asInt());
  if (value.isDouble()) return value.asDouble();
  if (value.isString()) return QString::fromStdString(value.asString());
  if (value.isList()) {
    QJsonArray out;
    for (const Value& item : value.asList()) out.append(toJson(item));
    return out;
  }
  if (value.isMap()) {
    QJsonObject out;
    for (const auto& [key, item] : value.asMap())
      out.insert(QString::fromStdString(key), toJson(item));
    return out;
  }
  return QJsonValue::Null;
}

RemoteControlPlugin::RemoteControlPlugin(QObject* parent) : QObject(parent) {}

RemoteControlPlugin::~RemoteControlPlugin() {
  // The handler captures `this`, so it must be gone before the plugin is. The messenger therefore
  // has to outlive a registered plugin.
  if (platform_) MethodChannel(*platform_, kRemoteControlChannel).setMethodCallHandler({});
}

void RemoteControlPlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kRemoteControlChannel)
      .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
        if (call.method == "reply") {
          _reply(call, result);
        } else {
          result.notImplemented();
        }
      });
  events_ = std::make_unique<EventChannel>(platform, kRemoteControlEventChannel);
  events_->setStreamHandler(this);
}

void RemoteControlPlugin::deliverCommand(quint64 id, const QString& command,
                                         const QVariantMap& args) {
  // The id is not added to waiting_ here, so a later "reply" for it gets "unknown_command_id".
  if (!sink_ || !sink_->active()) {
    emit answered(id, errorAnswer(QString::fromLatin1(remote::kUnavailable),
                                  QStringLiteral("KARVO is not ready for commands yet")));
    return;
  }
  Map argMap;
  for (auto it = args.begin(); it != args.end(); ++it) {
    argMap.emplace(it.key().toStdString(), it.value().toString().toStdString());
  }
  // An application that never answers must not grow this without bound; the socket side has
  // long answered such commands with its timeout.
  if (waiting_.size() >= kMaxWaiting) waiting_.erase(waiting_.begin());
  // Recorded before the event goes out, so that even an immediate reply finds its id. The set is
  // ordered and SingleInstance counts its ids upwards, so the entry dropped above is the oldest:
  // with 1 to 64 waiting, command 65 pushes out 1.
  waiting_.insert(id);
  sink_->success(Map{{"id", static_cast<int64_t>(id)},
                     {"command", command.toStdString()},
                     {"args", std::move(argMap)}});
}

void RemoteControlPlugin::_reply(const MethodCall& call, const MethodResultSink& result) {
  const Value* id = call.arguments.find("id");
  // The erase both checks the id and uses it up, which is why a second reply to the same command
  // fails. The type is tested first, so an id that is not an integer leaves the set alone.
  if (id == nullptr || !id->isInt() || waiting_.erase(static_cast<quint64>(id->asInt())) == 0) {
    result.error("unknown_command_id", "no command waits for this answer");
    return;
  }
  const auto commandId = static_cast<quint64>(id->asInt());
  // An "error" that is not a map is passed over, and the reply counts as a success.
  if (const Value* error = call.arguments.find("error"); error && error->isMap()) {
    emit answered(commandId,
                  errorAnswer(textMember(*error, "code"), textMember(*error, "message")));
  } else {
    // A reply without "result" is still a success and carries a JSON null.
    const Value* value = call.arguments.find("result");
    emit answered(commandId,
                  QJsonObject{{"ok", true}, {"result", value ? toJson(*value) : QJsonValue()}});
  }
  result.success();
}

std::optional<MethodError> RemoteControlPlugin::onListen(const Value&, EventSink sink) {
  sink_ = sink;
  return std::nullopt;
}

std::optional<MethodError> RemoteControlPlugin::onCancel(const Value&) {
  // From here on new commands are answered as unavailable. The ids in waiting_ stay, so commands
  // already delivered can still be replied to.
  sink_.reset();
  return std::nullopt;
}

}  // namespace karvo::toolkit::services
