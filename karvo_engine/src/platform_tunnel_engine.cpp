// The TunnelEngine over the engine channels.
#include "platform_tunnel_engine.h"

#include <QMetaObject>

#include "clash_config.h"

namespace karvo::engine {

using toolkit::Map;
using toolkit::MethodError;
using toolkit::MethodResult;
using toolkit::NotImplemented;
using toolkit::Value;

namespace {

constexpr char kMethodChannel[] = "ostrel/engine";
constexpr char kEventChannel[] = "ostrel/engine/events";

// The text form of a state name as the error message shows it.
std::string textForm(const Value* v) {
  if (v == nullptr || v->isNull()) return "null";
  if (v->isString()) return v->asString();
  return toolkit::toDebugString(*v);
}

// A missing member or one of another type counts as 0, so a partial stats event still decodes. A
// double loses its fraction: 1536.9 becomes 1536.
int64_t intMember(const Value& map, const char* key) {
  const Value* v = map.find(key);
  if (v && v->isInt()) return v->asInt();
  if (v && v->isDouble()) return static_cast<int64_t>(v->asDouble());
  return 0;
}

}  // namespace

PlatformTunnelEngine::PlatformTunnelEngine(toolkit::BinaryMessenger& app,
                                           std::optional<std::string> storedSecret, QObject* parent)
    : TunnelEngine(parent), calls_(app, kMethodChannel), events_(app, kEventChannel) {
  // Gives select() and refreshStatus() an endpoint for a core that was running before this object
  // existed. Without a stored secret clashApi_ stays empty until start() fills it.
  if (storedSecret) clashApi_ = ClashEndpoint{kDefaultClashPort, *storedSecret};
}

PlatformTunnelEngine::~PlatformTunnelEngine() {
  // The listen callbacks hold a raw `this`, so the subscription has to end before the object does.
  // After dispose() the flag is already false and no second cancel is made.
  if (subscribed_) events_.cancel();
}

const std::string& PlatformTunnelEngine::_generatedClashSecret() {
  // Drawn on first need and then kept, so later starts of this object reuse the same secret and an
  // unchanged profile resolves to the same text again.
  if (!generatedSecret_) generatedSecret_ = randomClashSecret();
  return *generatedSecret_;
}

TunnelEngine& PlatformTunnelEngine::statusStream() {
  _subscribe();
  return *this;
}

void PlatformTunnelEngine::_subscribe() {
  if (subscribed_ || closed_) return;
  // Set before listen(), so a call that comes back here from inside it does not subscribe twice.
  subscribed_ = true;
  events_.listen({.onEvent = [this](const Value& event) { _onEvent(event); },
                  .onError =
                      [this](const MethodError& error) {
                        // An error of the event channel reaches listeners as an ordinary error
                        // status, not as an exception.
                        _publishStatus({TunnelState::error, error.message, std::nullopt});
                      }});
}

// Events that are no map, or whose type is missing or unknown, are dropped silently, so a plugin
// may send new types without disturbing this end.
void PlatformTunnelEngine::_onEvent(const Value& event) {
  if (!event.isMap()) return;
  const Value* type = event.find("type");
  if (type == nullptr || !type->isString()) return;
  if (type->asString() == "status") {
    _publishStatus(decodeStatus(event));
  } else if (type->asString() == "stats") {
    if (closed_) return;
    const TunnelStats stats = decodeStats(event);
    // The decoded copy travels with the queued call, because `event` is only borrowed for this
    // handler. `closed_` is tested again on delivery, since dispose() may run in between; Qt drops
    // the call if this object is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, stats] {
          if (!closed_) Q_EMIT statsReceived(stats);
        },
        Qt::QueuedConnection);
  }
}

void PlatformTunnelEngine::_publishStatus(const TunnelStatus& status) {
  // Stored at once, while the signal waits for the event loop. If A and B are published before the
  // loop runs, the slot receiving A already reads B from currentStatus().
  currentStatus_ = status;
  if (closed_) return;
  QMetaObject::invokeMethod(
      this,
      [this, status] {
        if (!closed_) Q_EMIT statusChanged(status);
      },
      Qt::QueuedConnection);
}

TunnelStatus PlatformTunnelEngine::decodeStatus(const Value& map) {
  const Value* name = map.find("state");
  // The index in kTunnelStateNames is the enumerator's value: a match at index 2 becomes the state
  // numbered 2. The names must therefore stay in the order of TunnelState. Optional members of the
  // wrong type are left unset.
  for (size_t i = 0; i < std::size(kTunnelStateNames); ++i) {
    if (name && name->isString() && name->asString() == kTunnelStateNames[i]) {
      TunnelStatus status{static_cast<TunnelState>(i), std::nullopt, std::nullopt};
      if (const Value* error = map.find("error"); error && error->isString()) {
        status.error = error->asString();
      }
      if (const Value* since = map.find("since"); since && since->isInt()) {
        // Milliseconds since 1970 in UTC, so 1000 is one second past the epoch, shown in local
        // time.
        status.since = QDateTime::fromMSecsSinceEpoch(since->asInt()).toLocalTime();
      }
      if (const Value* startId = map.find("startId"); startId && startId->isInt()) {
        status.startId = startId->asInt();
      }
      if (const Value* blocking = map.find("blocking"); blocking && blocking->isBool()) {
        status.blocking = blocking->asBool();
      }
      return status;
    }
  }
  // A name this end does not know becomes an error status carrying that name; a missing one reads
  // "unknown engine state: null".
  return {TunnelState::error, "unknown engine state: " + textForm(name), std::nullopt};
}

TunnelStats PlatformTunnelEngine::decodeStats(const Value& map) {
  return {intMember(map, "up"), intMember(map, "down"), intMember(map, "totalUp"),
          intMember(map, "totalDown")};
}

// `method` is taken by value because the coroutine still needs it after the suspension, for the
// EngineNotImplemented text. What is thrown here surfaces where the caller awaits the task.
QCoro::Task<Value> PlatformTunnelEngine::_invoke(std::string method, Value arguments) {
  MethodResult result = co_await calls_.invoke(method, std::move(arguments));
  if (auto* error = std::get_if<MethodError>(&result)) {
    throw EnginePlatformError(error->code, error->message);
  }
  if (std::holds_alternative<NotImplemented>(result)) throw EngineNotImplemented(method);
  co_return std::get<Value>(std::move(result));
}

QCoro::Task<bool> PlatformTunnelEngine::prepare() {
  const Value answer = co_await _invoke("prepare");
  // An answer other than a plain true counts as a refusal; channel errors still throw.
  co_return answer.isBool() && answer.asBool();
}

QCoro::Task<> PlatformTunnelEngine::start(Json profile, EngineOptions options) {
  // A refusal throws before the subscription, the endpoint or the applied profile is touched.
  if (!co_await prepare()) throw TunnelStateError(std::string(kVpnPermissionDenied));
  // Listening first: the plugin does not replay the statuses of this start.
  _subscribe();
  ResolvedClashApi resolved = resolveClashApi(profile, [this] { return _generatedClashSecret(); });
  const std::string text = resolved.config.dump();
  // Both are recorded before the request goes out, so code that runs while it is pending already
  // sees the new endpoint. The digest covers the resolved text, the same one sent as "config", and
  // so differs from a digest of the raw profile when clash_api was filled in.
  clashApi_ = ClashEndpoint{resolved.port, resolved.secret};
  applied_ = AppliedProfile{profileDigest(text), options.selected};
  // Built before the await: g++ 12 cannot keep braced temporaries across a suspension.
  Map arguments;
  arguments["config"] = text;
  arguments["selected"] = options.selected;
  arguments["clashPort"] = resolved.port;
  arguments["clashSecret"] = resolved.secret;
  // 0 means the caller gave no id, and the member is then left out.
  if (options.startId != 0) arguments["startId"] = options.startId;
  arguments["block"] = options.block;
  co_await _invoke("start", std::move(arguments));
}

QCoro::Task<> PlatformTunnelEngine::stop(StopBlock block) {
  // Without the member the plugin drops the block, as a stop always did.
  Map arguments;
  if (block == StopBlock::keep) arguments["keepBlock"] = true;
  co_await _invoke("stop", std::move(arguments));
}

QCoro::Task<> PlatformTunnelEngine::select(std::string tag) {
  Map arguments;
  // Copied, not moved, because the tag is needed again after the await.
  arguments["tag"] = tag;
  if (clashApi_) {
    arguments["clashPort"] = clashApi_->port;
    arguments["clashSecret"] = clashApi_->secret;
  }
  co_await _invoke("select", std::move(arguments));
  // Reached only once the plugin has accepted the tag; a thrown error leaves the old selection in
  // place. Without a start by this object there is nothing to update.
  if (applied_) applied_ = applied_->withSelected(std::move(tag));
}

QCoro::Task<TunnelStatus> PlatformTunnelEngine::refreshStatus() {
  Value answer = co_await _invoke("status");
  // An answer that is no map is read as an empty one and so ends as an error status, not as an
  // exception.
  if (!answer.isMap()) answer = Map{};
  // A core this engine did not start (left running by an earlier run of the app) listens on the
  // port its own configuration named, which the daemon reports; a start of this engine knows its
  // port already.
  if (!applied_ && clashApi_) {
    const Value* port = answer.find("controlPort");
    if (port && port->isInt() && port->asInt() > 0 && port->asInt() <= 65535) {
      clashApi_->port = static_cast<int>(port->asInt());
    }
  }
  const TunnelStatus status = decodeStatus(answer);
  // Listeners get the same status as the caller, but later, through the event loop.
  _publishStatus(status);
  co_return status;
}

QCoro::Task<std::optional<HelperStatus>> PlatformTunnelEngine::helperStatus() {
  Value answer;
  try {
    answer = co_await _invoke("helperStatus");
  } catch (const EnginePlatformError&) {
    co_return std::nullopt;
  } catch (const EngineNotImplemented&) {
    co_return std::nullopt;
  }
  if (!answer.isMap()) co_return std::nullopt;
  // From here on a map always yields a HelperStatus: a missing or mistyped member falls back to
  // false, 0 or an empty text. Only a failed call or an answer of another shape gives nullopt.
  HelperStatus status;
  const Value* running = answer.find("running");
  status.running = running && running->isBool() && running->asBool();
  const Value* pid = answer.find("pid");
  status.pid = pid && pid->isInt() ? pid->asInt() : 0;
  const Value* build = answer.find("build");
  status.build = build && build->isString() ? build->asString() : std::string();
  const Value* blocking = answer.find("blocking");
  status.blocking = blocking && blocking->isBool() && blocking->asBool();
  co_return status;
}

QCoro::Task<std::vector<std::string>> PlatformTunnelEngine::recentLog() {
  Value answer;
  try {
    answer = co_await _invoke("engineLog");
  } catch (const EngineNotImplemented&) {
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> lines;
  if (answer.isList()) {
    for (const Value& line : answer.asList()) {
      if (line.isString()) lines.push_back(line.asString());
    }
  }
  co_return lines;
}

QCoro::Task<> PlatformTunnelEngine::dispose() {
  if (subscribed_) events_.cancel();
  subscribed_ = false;
  // From now on _subscribe() refuses to listen again, and signals still queued are dropped on
  // delivery.
  closed_ = true;
  co_return;
}

}  // namespace karvo::engine
