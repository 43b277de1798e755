// Method and event channels over the in-process messenger: single answers, main-thread delivery
// in order, not-implemented answers, and listen/cancel reaching the stream handler.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <thread>

#include "event_channel.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::toolkit {
namespace {

// Drives both ends of the in-process messenger from one test: a handler is set on the platform
// end, the app end calls or listens, and the test compares what came back. Answers and events are
// delivered by the Qt event loop, so a test has to run that loop, through qWaitFor or
// QCoro::waitFor, before it looks at its results. kWaitMs limits a single qWaitFor in
// milliseconds; the wait ends as soon as its condition holds, so the full five seconds pass only
// on failure.
constexpr int kWaitMs = 5000;

class ChannelsTest : public ::testing::Test {
 protected:
  // Declared before the channels because members are built in declaration order and both channels
  // take an end of it; for the same reason it is destroyed after them.
  Messenger messenger;
  // The two channels share one name, which is what pairs a call from the app end with the handler
  // on the platform end.
  MethodChannel appSide{messenger.app(), "ostrel/engine"};
  MethodChannel platformSide{messenger.platform(), "ostrel/engine"};
};

TEST_F(ChannelsTest, AnswersSuccessErrorAndNotImplemented) {
  platformSide.setMethodCallHandler([](const MethodCall& call, const MethodResultSink& result) {
    if (call.method == "status") {
      result.success(Map{{"state", "disconnected"}});
    } else if (call.method == "select") {
      result.error("bad_args", "select requires a tag");
    } else {
      result.notImplemented();
    }
  });
  std::vector<MethodResult> results;
  // All three calls go out before the loop runs, and the answers are then checked by index, so
  // they must come back in call order.
  for (const char* m : {"status", "select", "engineLog"}) {
    appSide.invokeMethod(m, {}, [&](MethodResult r) { results.push_back(std::move(r)); });
  }
  EXPECT_TRUE(results.empty()) << "answers must arrive from the event loop, not inside the call";
  // ASSERT, not EXPECT: with fewer than three answers the indexing below would read past the end
  // of the vector.
  ASSERT_TRUE(QTest::qWaitFor([&] { return results.size() == 3; }, kWaitMs));
  EXPECT_EQ(results[0], MethodResult(Value(Map{{"state", "disconnected"}})));
  EXPECT_EQ(results[1], MethodResult(MethodError{"bad_args", "select requires a tag", {}}));
  EXPECT_EQ(results[2], MethodResult(NotImplemented{}));

  // A channel nobody handles answers "not implemented" too.
  MethodChannel unknown(messenger.app(), "nobody/home");
  std::optional<MethodResult> r;
  unknown.invokeMethod("x", {}, [&](MethodResult res) { r = std::move(res); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.has_value(); }, kWaitMs));
  EXPECT_EQ(*r, MethodResult(NotImplemented{}));
}

TEST_F(ChannelsTest, ASecondAnswerIsAProgrammingError) {
  bool threw = false;
  // The first answer counts and the second must throw std::logic_error. It is caught inside the
  // handler, so the exception does not travel on into the code that called the handler.
  platformSide.setMethodCallHandler([&](const MethodCall&, const MethodResultSink& result) {
    result.success(1);
    try {
      result.error("late", "second answer");
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  std::vector<MethodResult> results;
  appSide.invokeMethod("stop", {}, [&](MethodResult r) { results.push_back(std::move(r)); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, kWaitMs));
  // Runs the loop once more so that a second answer, had one been queued, would land in results
  // before the size is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(threw);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], MethodResult(Value(1)));
}

TEST_F(ChannelsTest, ADroppedAnswerStillReachesTheCaller) {
  // The handler returns without answering or keeping the sink. The caller must still be told
  // something, here NotImplemented, or it would wait forever.
  platformSide.setMethodCallHandler([](const MethodCall&, const MethodResultSink&) {});
  std::optional<MethodResult> r;
  appSide.invokeMethod("prepare", {}, [&](MethodResult res) { r = std::move(res); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.has_value(); }, kWaitMs));
  EXPECT_EQ(*r, MethodResult(NotImplemented{}));
}

// Work answered on a worker thread, as the engine plugin does: answers and events arrive on the
// main thread in the order the worker produced them.
TEST_F(ChannelsTest, WorkerAnswersArriveOnTheMainThreadInOrder) {
  EventChannel events(messenger.platform(), "ostrel/engine/events");
  struct Handler : StreamHandler {
    std::optional<EventSink> sink;
    std::optional<MethodError> onListen(const Value&, EventSink s) override {
      sink = s;
      return std::nullopt;
    }
    std::optional<MethodError> onCancel(const Value&) override {
      sink.reset();
      return std::nullopt;
    }
  } handler;
  events.setStreamHandler(&handler);

  QThread worker;
  worker.start();
  QObject workerContext;
  // Gives the object the worker's event loop, so that calls invoked on it from the main thread are
  // queued and run on the worker.
  workerContext.moveToThread(&worker);
  platformSide.setMethodCallHandler([&](const MethodCall& call, const MethodResultSink& result) {
    // The call and the result sink are captured by copy because the handler has returned by the
    // time the worker runs this. The event is sent before the answer, which fixes the order
    // expected below.
    QMetaObject::invokeMethod(&workerContext, [&handler, call, result] {
      if (handler.sink) handler.sink->success(Map{{"type", "status"}, {"state", call.method}});
      result.success(call.method);
    });
  });

  EventChannel appEvents(messenger.app(), "ostrel/engine/events");
  std::vector<std::string> order;
  // Combined with &= in both callbacks, so a single delivery on another thread leaves it false for
  // good.
  bool allOnMain = true;
  appEvents.listen({.onEvent = [&](const Value& e) {
    allOnMain &= QThread::currentThread() == qApp->thread();
    order.push_back("event:" + e.find("state")->asString());
  }});
  // The listen must have reached the handler before the first call. Without a sink the worker
  // skips the event, and order would end up short of 100 entries.
  ASSERT_TRUE(QTest::qWaitFor([&] { return handler.sink.has_value(); }, kWaitMs));

  // The number doubles as the method name, and the worker sends it back both as the event's state
  // and as the answer.
  for (int i = 0; i < 50; ++i) {
    appSide.invokeMethod(std::to_string(i), {}, [&](MethodResult r) {
      allOnMain &= QThread::currentThread() == qApp->thread();
      order.push_back("result:" + std::get<Value>(r).asString());
    });
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 100; }, kWaitMs));
  // quit() ends the worker's event loop and wait() blocks until the thread has finished; a QThread
  // must not be destroyed while it still runs. All 100 entries have arrived by now, so no work is
  // cut off.
  worker.quit();
  worker.wait();
  EXPECT_TRUE(allOnMain);
  // Each call yields a pair: call 7 puts "event:7" at index 14 and "result:7" at index 15.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[2 * i], "event:" + std::to_string(i));
    EXPECT_EQ(order[2 * i + 1], "result:" + std::to_string(i));
  }
}

TEST_F(ChannelsTest, ListenAndCancelReachTheHandlerAndUnheardEventsAreDropped) {
  EventChannel platformEvents(messenger.platform(), "ostrel/engine/events");
  struct Handler : StreamHandler {
    std::vector<std::string> calls;
    std::optional<EventSink> sink;
    std::optional<MethodError> onListen(const Value& args, EventSink s) override {
      calls.push_back("listen:" + toDebugString(args));
      sink = s;
      return std::nullopt;
    }
    // Leaves sink set, unlike a handler that resets it, so the test can tell a cancel only from
    // the call log or from active().
    std::optional<MethodError> onCancel(const Value& args) override {
      calls.push_back("cancel:" + toDebugString(args));
      return std::nullopt;
    }
  } handler;
  platformEvents.setStreamHandler(&handler);
  EventChannel appEvents(messenger.app(), "ostrel/engine/events");

  std::vector<Value> received;
  appEvents.listen({.onEvent = [&](const Value& e) { received.push_back(e); }}, Value("first"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return handler.sink.has_value(); }, kWaitMs));
  handler.sink->success(Value(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, kWaitMs));

  // Copied because the second listen overwrites handler.sink, and the test needs the first
  // listener's sink after that.
  EventSink oldSink = *handler.sink;
  appEvents.cancel(Value("bye"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return handler.calls.size() == 2; }, kWaitMs));
  EXPECT_FALSE(oldSink.active());
  oldSink.success(Value(2));  // nobody listens: dropped

  appEvents.listen({.onEvent = [&](const Value& e) { received.push_back(e); }});
  // Waits on the call count, since handler.sink still holds the first sink and has_value() would
  // be true at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return handler.calls.size() == 3; }, kWaitMs));
  oldSink.success(Value(3));  // the old listener's sink stays dead after a new listen
  // Sent after the dead sink's 3, so by the time 4 arrives an undropped 3 would normally show up
  // as an extra element in received.
  handler.sink->success(Value(4));
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, kWaitMs));
  QCoreApplication::processEvents();

  EXPECT_EQ(handler.calls,
            (std::vector<std::string>{"listen:\"first\"", "cancel:\"bye\"", "listen:null"}));
  EXPECT_EQ(received, (std::vector<Value>{Value(1), Value(4)}));
}

TEST_F(ChannelsTest, ListenErrorsAndEndOfStream) {
  EventChannel platformEvents(messenger.platform(), "events");
  struct Handler : StreamHandler {
    std::optional<EventSink> sink;
    std::optional<MethodError> onListen(const Value&, EventSink s) override {
      sink = s;
      return std::nullopt;
    }
    std::optional<MethodError> onCancel(const Value&) override { return std::nullopt; }
  } handler;
  platformEvents.setStreamHandler(&handler);
  EventChannel appEvents(messenger.app(), "events");
  std::vector<std::string> seen;
  // The three callbacks write to one list, so the order between a value, an error and the end of
  // the stream is checked too.
  appEvents.listen({.onEvent = [&](const Value& v) { seen.push_back(toDebugString(v)); },
                    .onError = [&](const MethodError& e) { seen.push_back("error:" + e.code); },
                    .onDone = [&] { seen.push_back("done"); }});
  ASSERT_TRUE(QTest::qWaitFor([&] { return handler.sink.has_value(); }, kWaitMs));
  handler.sink->success(Value("a"));
  handler.sink->error("boom", "it broke");
  handler.sink->endOfStream();
  handler.sink->success(Value("after end"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, kWaitMs));
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, (std::vector<std::string>{"\"a\"", "error:boom", "done"}));
  // The end of the stream stops the listening by itself; the app end has not called cancel.
  EXPECT_FALSE(appEvents.listening());
}

TEST_F(ChannelsTest, CoroutineInvoke) {
  platformSide.setMethodCallHandler([](const MethodCall& call, const MethodResultSink& result) {
    result.success(call.arguments);
  });
  // waitFor runs the event loop until the coroutine finishes and returns its result, so no
  // callback or kWaitMs is involved.
  MethodResult r = QCoro::waitFor(appSide.invoke("echo", Value(List{1, "two"})));
  EXPECT_EQ(r, MethodResult(Value(List{1, "two"})));
}

TEST(PluginRegistry, RegistersInOrderOnThePlatformEnd) {
  Messenger messenger;
  struct Named : Plugin {
    explicit Named(std::string n) : n_(std::move(n)) {}
    std::string name() const override { return n_; }
    void registerWith(BinaryMessenger& platform) override {
      // This channel object is a temporary that is gone after the statement, so the handler must
      // stay registered without it. The name is copied into the lambda, which therefore does not
      // depend on the plugin object.
      MethodChannel(platform, n_)
          .setMethodCallHandler(
              [n = n_](const MethodCall&, const MethodResultSink& r) { r.success(n); });
    }
    std::string n_;
  };
  PluginRegistry registry(messenger);
  registry.add(std::make_unique<Named>("first"));
  registry.add(std::make_unique<Named>("second"));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"first", "second"}));
  MethodChannel second(messenger.app(), "second");
  EXPECT_EQ(QCoro::waitFor(second.invoke("who")), MethodResult(Value("second")));
}

}  // namespace
}  // namespace karvo::toolkit
