// Runs a coroutine to completion on a nested event loop for a test, with a deadline: a task that
// does not finish in time aborts the program (a hang is a fault, not a slow pass).
#pragma once

#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>

namespace karvo::test {

// The statics live until the program ends, which QCoreApplication needs because it keeps
// references to argc and argv. An application that already exists is left in use.
inline void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "karvo_core_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

namespace detail {

// Shared by the collecting coroutine and await. The loop pointer is set only while await is inside
// its nested loop.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  QEventLoop* loop = nullptr;
};

// Catches any exception so that done is set on failure too; await rethrows it to the caller.
template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::optional<T>* value, Outcome* outcome) {
  try {
    value->emplace(co_await std::move(task));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  if (outcome->loop) outcome->loop->quit();
}

// Separate from collect because there is no std::optional<void> to fill.
inline QCoro::Task<> collectVoid(QCoro::Task<> task, Outcome* outcome) {
  try {
    co_await std::move(task);
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  if (outcome->loop) outcome->loop->quit();
}

// A task may finish before this call. The loop is then skipped, as no later quit() would end it.
inline void await(Outcome& outcome, std::chrono::milliseconds deadline) {
  if (!outcome.done) {
    QEventLoop loop;
    outcome.loop = &loop;
    // With the loop as context object, the timer cannot fire on a loop that is already destroyed.
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    loop.exec();
    outcome.loop = nullptr;
  }
  // Returning here would leave the unfinished coroutine with pointers into the stack frame of run.
  if (!outcome.done) {
    std::fprintf(stderr, "a task did not finish within its deadline\n");
    std::abort();
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
}

}  // namespace detail

template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  ensureApplication();
  detail::Outcome outcome;
  if constexpr (std::is_void_v<T>) {
    detail::collectVoid(std::move(task), &outcome);
    detail::await(outcome, deadline);
  } else {
    std::optional<T> value;
    detail::collect(std::move(task), &value, &outcome);
    detail::await(outcome, deadline);
    // The value is set here, since await has rethrown any error.
    return std::move(*value);
  }
}

}  // namespace karvo::test
