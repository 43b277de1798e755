// A named event channel: the platform end pushes events to one listener on the app end.
//
// Listening sends "listen" to the platform end, whose StreamHandler gets an EventSink; cancelling
// sends "cancel". Events pushed through a sink after its listener was cancelled, or before anyone
// listened, are dropped, not queued.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messenger.h"
#include "standard_codec.h"

namespace karvo::toolkit {

// The platform end's handle to the current listener. Thread-safe; after the listener is cancelled
// every call is a no-op.
class EventSink {
 public:
  void success(const Value& event) const;
  void error(const std::string& code, const std::string& message, const Value& details = {}) const;
  void endOfStream() const;
  [[nodiscard]] bool active() const { return active_->load(); }

 private:
  friend class EventChannel;
  EventSink(BinaryMessenger& messenger, std::string channel)
      : messenger_(&messenger), channel_(std::move(channel)) {}
  void _send(const QByteArray& message) const;

  BinaryMessenger* messenger_;
  std::string channel_;
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
};

// What the platform end implements. Both run on the main thread; a returned error is sent back to
// the listener as the answer to its listen or cancel.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual std::optional<MethodError> onListen(const Value& arguments, EventSink sink) = 0;
  virtual std::optional<MethodError> onCancel(const Value& arguments) = 0;
};

class EventChannel {
 public:
  EventChannel(BinaryMessenger& messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}
  ~EventChannel();

  [[nodiscard]] const std::string& name() const { return name_; }

  // Platform end. The handler must outlive the channel's registration (pass nullptr to remove).
  void setStreamHandler(StreamHandler* handler);

  // App end. One listener at a time; listening again replaces the previous listener.
  struct Listener {
    std::function<void(const Value&)> onEvent = {};
    std::function<void(const MethodError&)> onError = {};
    std::function<void()> onDone = {};
  };
  void listen(Listener listener, const Value& arguments = {});
  void cancel(const Value& arguments = {});
  [[nodiscard]] bool listening() const { return listening_; }

 private:
  BinaryMessenger& messenger_;
  std::string name_;
  StreamHandler* handler_ = nullptr;
  std::optional<EventSink> sink_;  // platform end: the current listener's sink
  bool listening_ = false;         // app end
};

}  // namespace karvo::toolkit
