// Blocking waits for coroutines, for command-line tools and tests: QCoro::waitFor never returns
// when the awaited task throws (its nested loop is left running), so these wait for the task to
// settle and rethrow its error instead.
#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <utility>

namespace karvo {
namespace detail {

// A QCoro task cannot carry an exception_ptr as its value; this wraps it.
struct Settled {
  std::exception_ptr error;
};

template <typename T>
QCoro::Task<Settled> settleInto(QCoro::Task<T> task, std::optional<T>* out) {
  try {
    out->emplace(co_await std::move(task));
  } catch (...) {
    co_return Settled{std::current_exception()};
  }
  co_return Settled{};
}

inline QCoro::Task<Settled> settleVoid(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return Settled{std::current_exception()};
  }
  co_return Settled{};
}

}  // namespace detail

// Runs a nested event loop until `task` ends; returns its value or rethrows its error.
template <typename T>
T blockingWait(QCoro::Task<T>&& task) {
  std::optional<T> out;
  if (std::exception_ptr error =
          QCoro::waitFor(detail::settleInto(std::move(task), &out)).error) {
    std::rethrow_exception(error);
  }
  return std::move(*out);
}

inline void blockingWait(QCoro::Task<>&& task) {
  if (std::exception_ptr error = QCoro::waitFor(detail::settleVoid(std::move(task))).error) {
    std::rethrow_exception(error);
  }
}

}  // namespace karvo
