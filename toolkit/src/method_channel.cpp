// Method channel over the messenger.
#include "method_channel.h"

#include <QDebug>
#include <coroutine>
#include <optional>

namespace karvo::toolkit {

void MethodResultSink::success(const Value& result) const {
  reply_.send(StandardCodec::encodeSuccessEnvelope(result));
}

void MethodResultSink::error(const std::string& code, const std::string& message,
                             const Value& details) const {
  reply_.send(StandardCodec::encodeErrorEnvelope({code, message, details}));
}

void MethodResultSink::notImplemented() const { reply_.send({}); }

void MethodChannel::invokeMethod(const std::string& method, const Value& arguments,
                                 std::function<void(MethodResult)> onResult) const {
  QByteArray message = StandardCodec::encodeMethodCall({method, arguments});
  ReplyCallback cb;
  if (onResult) {
    cb = [onResult = std::move(onResult), channel = name_](const QByteArray& answer) {
      MethodResult result;
      try {
        result = StandardCodec::decodeEnvelope(answer);
      } catch (const CodecError& e) {
        // Both ends live in this process, so this is a bug on the answering side; the caller
        // still gets an answer instead of waiting forever.
        qWarning("channel %s: undecodable answer: %s", channel.c_str(), e.what());
        result = MethodError{"bad_envelope", e.what(), {}};
      }
      onResult(std::move(result));
    };
  }
  messenger_.send(name_, message, std::move(cb));
}

namespace {

struct CallAwaiter {
  const MethodChannel* channel;
  std::string method;
  Value arguments;
  std::optional<MethodResult> result;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The answer is always delivered later from the event loop, never inside invokeMethod.
    channel->invokeMethod(method, arguments, [this, h](MethodResult r) {
      result = std::move(r);
      h.resume();
    });
  }
  MethodResult await_resume() { return std::move(*result); }
};

}  // namespace

QCoro::Task<MethodResult> MethodChannel::invoke(std::string method, Value arguments) const {
  // A named awaiter: g++ 12 mishandles the lifetime of temporaries inside co_await expressions.
  CallAwaiter awaiter{this, std::move(method), std::move(arguments), std::nullopt};
  co_return co_await awaiter;
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  messenger_.setMessageHandler(
      name_, [handler = std::move(handler), channel = name_](const QByteArray& message,
                                                             const Reply& reply) {
        MethodCall call;
        try {
          call = StandardCodec::decodeMethodCall(message);
        } catch (const CodecError& e) {
          qWarning("channel %s: undecodable call: %s", channel.c_str(), e.what());
          MethodResultSink(reply).error("bad_message", e.what());
          return;
        }
        handler(call, MethodResultSink(reply));
      });
}

}  // namespace karvo::toolkit
