// A named method channel: calls with one answer each (a result, an error with code, message and
// details, or "not implemented"). The app end calls invokeMethod; the platform end installs a
// call handler that answers through a MethodResultSink.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

#include "messenger.h"
#include "standard_codec.h"

namespace karvo::toolkit {

// The answer to one call. Exactly one of success, error or notImplemented may be used, once, from
// any thread; a second answer throws std::logic_error. A sink dropped unanswered answers "not
// implemented".
class MethodResultSink {
 public:
  explicit MethodResultSink(Reply reply) : reply_(std::move(reply)) {}
  void success(const Value& result = {}) const;
  void error(const std::string& code, const std::string& message, const Value& details = {}) const;
  void notImplemented() const;

 private:
  Reply reply_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResultSink result)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger& messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}

  [[nodiscard]] const std::string& name() const { return name_; }

  // Sends a call; `onResult` runs on the main thread with the answer.
  void invokeMethod(const std::string& method, const Value& arguments,
                    std::function<void(MethodResult)> onResult) const;
  // The same as a coroutine. The channel must outlive the call.
  QCoro::Task<MethodResult> invoke(std::string method, Value arguments = {}) const;

  // Handles calls arriving on this end; an empty handler removes it.
  void setMethodCallHandler(MethodCallHandler handler) const;

 private:
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace karvo::toolkit
