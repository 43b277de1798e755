// The application's end of the remote control.
#include "remote_control.h"

#include <qcoro/qcorosignal.h>

#include <QPointer>
#include <QString>
#include <algorithm>
#include <chrono>

#include "method_channel.h"

namespace karvo {

namespace {

// Takes commands from an event channel and sends each reply over a method channel, matched to its
// command by an integer id. _handle runs the command against the TunnelController and turns
// exceptions into error replies, while successful commands answer with the map from status(). The
// commands are coroutines that can outlast this object, so they hold a QPointer to it and check
// that after a wait before using members again.
constexpr char kEventChannel[] = "karvo/remote_control/events";
constexpr char kMethodChannel[] = "karvo/remote_control";
// How long a disconnect waits for the engine's report that the tunnel is down (it comes as a
// status event after the stop returns), so that the answer shows the state the user will see.
constexpr std::chrono::seconds kSettleLimit{5};

// A missing argument and one that is not text both come back empty, which _connect takes as no
// location requested.
std::string textArgument(const toolkit::Value& args, const std::string& key) {
  const toolkit::Value* v = args.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// Compared as QString so that case is also ignored outside ASCII, as location names may need.
bool sameText(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The tag that `wanted` names among the manifest's locations: "auto", a location's id or name, or
// one of its outbound tags.
std::optional<std::string> tagFor(const AppManifest& manifest, const std::string& wanted) {
  if (sameText(wanted, "auto")) return std::string("auto");
  // Ids and names of all locations are tried before any outbound tag, so a word that is one
  // location's name and another's tag picks the first. Tags must match exactly, including case.
  for (const Location& location : manifest.locations()) {
    if (sameText(wanted, location.id) || sameText(wanted, location.name)) return location.tag();
  }
  for (const Location& location : manifest.locations()) {
    for (const std::string& tag : location.outboundTags) {
      if (wanted == tag) return tag;
    }
  }
  return std::nullopt;
}

std::string knownLocations(const AppManifest& manifest) {
  std::string out = "auto";
  for (const Location& location : manifest.locations()) out += ", " + location.id;
  return out;
}

}  // namespace

RemoteControl::RemoteControl(RemoteControlParts parts, QObject* parent)
    : QObject(parent), _parts(std::move(parts)) {
  _events = std::make_unique<toolkit::EventChannel>(*_parts.messenger, kEventChannel);
  _events->listen({.onEvent = [this](const toolkit::Value& event) {
    const toolkit::Value* id = event.find("id");
    const toolkit::Value* command = event.find("command");
    // Without an integer id no reply could be matched to the command, so the event is dropped. A
    // missing command name is different: it goes on as empty text and is answered with
    // unknown_command.
    if (id == nullptr || !id->isInt()) return;
    const toolkit::Value* args = event.find("args");
    _handle(id->asInt(), command && command->isString() ? command->asString() : std::string(),
            args ? *args : toolkit::Value(toolkit::Map{}))
        .then([] {});
  }});
}

RemoteControl::~RemoteControl() {
  // The listener captures `this`, so it must not stay registered after destruction.
  if (_events->listening()) _events->cancel();
}

toolkit::Value RemoteControl::status() const {
  const TunnelStatus state = _parts.controller->tunnelState();
  toolkit::Map out;
  out["state"] = std::string(tunnelStateName(state.state));
  out["location"] = nullptr;
  out["locationName"] = nullptr;
  // Without a manifest both location fields stay null. With one, the location is "auto" unless the
  // selected tag is among some location's outbound tags; the first such location wins.
  if (const std::optional<AppManifest> manifest = _parts.manifest()) {
    const std::string tag = _parts.controller->selectedTag(*manifest);
    out["location"] = "auto";
    for (const Location& location : manifest->locations()) {
      if (std::find(location.outboundTags.begin(), location.outboundTags.end(), tag) !=
          location.outboundTags.end()) {
        out["location"] = location.id;
        out["locationName"] = location.name;
        break;
      }
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(_parts.controller->sessionClock().elapsed());
  out["sessionSeconds"] = static_cast<int64_t>(elapsed.count());
  // A recorded connect failure takes precedence over the tunnel's own error. The key is present in
  // either case, null when there is nothing to report.
  if (const std::optional<ConnectFailure> failure = _parts.controller->connectFailure()) {
    out["error"] = failure->message;
  } else if (state.error) {
    out["error"] = *state.error;
  } else {
    out["error"] = nullptr;
  }
  return out;
}

// The command and arguments are taken by value because the coroutine can still be running after
// the event that carried them is gone. That copy of args also stays alive while _connect uses it
// by reference.
QCoro::Task<> RemoteControl::_handle(int64_t id, std::string command, toolkit::Value args) {
  const QPointer<RemoteControl> self(this);
  try {
    toolkit::Value result;
    if (command == "connect") {
      QCoro::Task<toolkit::Value> connecting = _connect(args);
      result = co_await std::move(connecting);
    } else if (command == "disconnect") {
      QCoro::Task<> stopping = _parts.controller->disconnect(true);
      co_await std::move(stopping);
      // Checked before the next step because _settleStopped is a member call and reads _parts.
      if (!self) co_return;
      QCoro::Task<> settling = _settleStopped();
      co_await std::move(settling);
      if (!self) co_return;
      result = status();
    } else if (command == "status") {
      result = status();
    } else {
      throw RemoteCommandError{"unknown_command", "unknown command \"" + command + "\""};
    }
    if (self) _answer(id, result);
  } catch (const RemoteCommandError& e) {
    if (self) _fail(id, e.code, e.message);
  } catch (const std::exception& e) {
    if (self) _fail(id, "failed", e.what());
  }
}

// Selects the requested location, if any, then connects if the tunnel is down. Refusals are thrown
// as RemoteCommandError for _handle to send.
QCoro::Task<toolkit::Value> RemoteControl::_connect(const toolkit::Value& args) {
  const QPointer<RemoteControl> self(this);
  const std::optional<AppManifest> manifest = _parts.manifest();
  if (!manifest) {
    throw RemoteCommandError{"no_subscription", "no subscription: add a key in KARVO first"};
  }
  TunnelController& controller = *_parts.controller;
  const std::string wanted = textArgument(args, "location");
  if (!wanted.empty()) {
    const std::optional<std::string> tag = tagFor(*manifest, wanted);
    if (!tag) {
      throw RemoteCommandError{"unknown_location", "unknown location \"" + wanted + "\" (known: " +
                                                       knownLocations(*manifest) + ")"};
    }
    QCoro::Task<> selecting = controller.selectLocation(*tag);
    co_await std::move(selecting);
    // If the object is gone, _handle catches this, finds its own pointer empty too and sends
    // nothing.
    if (!self) throw RemoteCommandError{"failed", "KARVO is closing"};
  }
  // Read only after the selection has finished, since the state may have changed during that wait.
  const TunnelState state = controller.tunnelState().state;
  // In any other state, such as already connected, no second connect is issued.
  if (state == TunnelState::disconnected || state == TunnelState::error) {
    QCoro::Task<> connecting = controller.connect(true);
    co_await std::move(connecting);
    if (!self) throw RemoteCommandError{"failed", "KARVO is closing"};
  }
  // Not being connected is an error only when a failure was recorded; otherwise the reply simply
  // carries the current state.
  if (controller.tunnelState().state != TunnelState::connected) {
    if (const std::optional<ConnectFailure> failure = controller.connectFailure()) {
      throw RemoteCommandError{"connect_failed", failure->message};
    }
  }
  co_return status();
}

QCoro::Task<> RemoteControl::_settleStopped() {
  // Guards the controller rather than this object: after the first wait the loop uses only locals
  // and the controller.
  const QPointer<TunnelController> controller(_parts.controller);
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  for (;;) {
    if (!controller) co_return;
    const TunnelState state = controller->tunnelState().state;
    if (state == TunnelState::disconnected || state == TunnelState::error) co_return;
    // Worked out anew on each pass so that all state changes share one limit: a change after 2 s
    // leaves 3 s for the rest.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return;
    auto changed = qCoro(controller.data(), &TunnelController::tunnelStateChanged, left);
    // An empty result means the time ran out. That is not an error; the disconnect is then
    // answered with whatever state the tunnel is in.
    if (!(co_await std::move(changed))) co_return;
  }
}

// A success reply carries `result` where _fail puts `error`, so the receiver can tell them apart
// by key. The outcome of sending is ignored.
void RemoteControl::_answer(int64_t id, const toolkit::Value& result) const {
  toolkit::MethodChannel(*_parts.messenger, kMethodChannel)
      .invokeMethod("reply", toolkit::Map{{"id", id}, {"result", result}},
                    [](const toolkit::MethodResult&) {});
}

void RemoteControl::_fail(int64_t id, const std::string& code, const std::string& message) const {
  toolkit::MethodChannel(*_parts.messenger, kMethodChannel)
      .invokeMethod(
          "reply",
          toolkit::Map{{"id", id}, {"error", toolkit::Map{{"code", code}, {"message", message}}}},
          [](const toolkit::MethodResult&) {});
}

}  // namespace karvo
