// Event channel over the messenger.
#include "event_channel.h"

#include <QDebug>

#include "method_channel.h"

namespace karvo::toolkit {

// Pushes a stream of events from the platform end to a listener on the app end, with one name for
// both directions: "listen" and "cancel" travel one way as method calls, events the other way as
// bare envelopes. The call handler creates a sink on "listen" and retires it on "cancel", on
// replacement or when onListen returns an error. Copies of a sink share one atomic flag, so
// clearing it also silences those the StreamHandler kept.
void EventSink::_send(const QByteArray& message) const {
  if (!active_->load()) return;
  messenger_->send(channel_, message);
}

void EventSink::success(const Value& event) const {
  _send(StandardCodec::encodeSuccessEnvelope(event));
}

void EventSink::error(const std::string& code, const std::string& message,
                      const Value& details) const {
  _send(StandardCodec::encodeErrorEnvelope({code, message, details}));
}

// The exchange lets one caller among several threads send the end mark. It goes straight to the
// messenger because _send would drop it once the flag is false.
void EventSink::endOfStream() const {
  // An empty message closes the stream; nothing after it is delivered.
  if (active_->exchange(false)) messenger_->send(channel_, {});
}

EventChannel::~EventChannel() {
  // The handlers registered on both ends capture this, so they must be gone before the object is.
  if (handler_) setStreamHandler(nullptr);
  if (listening_) messenger_.setMessageHandler(name_, {});
}

void EventChannel::setStreamHandler(StreamHandler* handler) {
  handler_ = handler;
  MethodChannel calls(messenger_, name_);
  if (!handler) {
    if (sink_) sink_->active_->store(false);
    sink_.reset();
    calls.setMethodCallHandler({});
    return;
  }
  calls.setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
    if (call.method == "listen") {
      // A new listener replaces the old one: the old sink stops delivering at once.
      if (sink_) {
        sink_->active_->store(false);
        sink_.reset();
        if (handler_) (void)handler_->onCancel({});
      }
      // Stored before onListen runs, so the sink is already live and the handler may push events
      // from inside that call.
      sink_.emplace(EventSink(messenger_, name_));
      if (auto err = handler_->onListen(call.arguments, *sink_)) {
        sink_->active_->store(false);
        sink_.reset();
        result.error(err->code, err->message, err->details);
        return;
      }
      result.success();
    } else if (call.method == "cancel") {
      if (!sink_) {
        result.error("error", "no active stream to cancel");
        return;
      }
      sink_->active_->store(false);
      sink_.reset();
      if (auto err = handler_->onCancel(call.arguments)) {
        result.error(err->code, err->message, err->details);
        return;
      }
      result.success();
    } else {
      result.notImplemented();
    }
  });
}

void EventChannel::listen(Listener listener, const Value& arguments) {
  listening_ = true;
  // Installed before "listen" is sent, so that events pushed during onListen find a handler.
  messenger_.setMessageHandler(
      name_, [listener = std::move(listener), this](const QByteArray& message, const Reply&) {
        if (message.isEmpty()) {
          listening_ = false;
          // Unregistering comes before onDone so that onDone may call listen() again without
          // losing the new handler.
          messenger_.setMessageHandler(name_, {});
          if (listener.onDone) listener.onDone();
          return;
        }
        MethodResult r;
        try {
          r = StandardCodec::decodeEnvelope(message);
        } catch (const CodecError& e) {
          qWarning("channel %s: undecodable event: %s", name_.c_str(), e.what());
          return;
        }
        if (auto* v = std::get_if<Value>(&r)) {
          if (listener.onEvent) listener.onEvent(*v);
        } else if (auto* e = std::get_if<MethodError>(&r)) {
          if (listener.onError) listener.onError(*e);
        }
      });
  // Captures a copy of the name, as the answer may arrive after the channel is gone.
  MethodChannel(messenger_, name_).invokeMethod("listen", arguments, [name = name_](MethodResult r) {
    if (auto* e = std::get_if<MethodError>(&r)) {
      qWarning("channel %s: listen failed: %s", name.c_str(), e->message.c_str());
    }
  });
}

void EventChannel::cancel(const Value& arguments) {
  if (!listening_) return;
  listening_ = false;
  messenger_.setMessageHandler(name_, {});
  MethodChannel(messenger_, name_).invokeMethod("cancel", arguments, {});
}

}  // namespace karvo::toolkit
