// Substitute lookups that answer after a delay, and the release of those a test gave up on: a
// lookup abandoned at its deadline keeps running detached, and one still waiting when the
// program exits is a suspended coroutine whose frame the leak checker reports. A test that
// abandons late answers declares a ReleaseLateAnswers; at its end every waiting answer is let go
// and the event loop runs until all of them have finished.
#pragma once

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QHostAddress>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "network/host_lookup.h"

namespace karvo {

namespace late_answer_detail {

struct Gate {
  std::shared_ptr<detail::LookupOutcome> release = std::make_shared<detail::LookupOutcome>();
  std::shared_ptr<int> waiting = std::make_shared<int>(0);
};

inline Gate& gate() {
  static Gate current;
  return current;
}

// Counts one waiting answer for as long as it lives.
struct Waiting {
  std::shared_ptr<int> count;
  explicit Waiting(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
  ~Waiting() { --*count; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

// Waits `delay`, or less when the gate opens first.
inline QCoro::Task<> waitFor(std::chrono::milliseconds delay) {
  using namespace std::chrono_literals;
  if (delay <= 0ms) co_return;
  std::shared_ptr<detail::LookupOutcome> release = gate().release;
  Waiting counted(gate().waiting);
  if (!release->settled) co_await qCoro(release.get(), &detail::LookupOutcome::done, delay);
}

}  // namespace late_answer_detail

inline QCoro::Task<std::vector<QHostAddress>> answerAfter(std::vector<QHostAddress> answer,
                                                          std::chrono::milliseconds delay) {
  co_await late_answer_detail::waitFor(delay);
  co_return answer;
}

inline QCoro::Task<std::vector<QHostAddress>> failAfter(std::chrono::milliseconds delay) {
  co_await late_answer_detail::waitFor(delay);
  throw std::runtime_error("resolver exploded");
}

class ReleaseLateAnswers {
 public:
  ReleaseLateAnswers() = default;
  ReleaseLateAnswers(const ReleaseLateAnswers&) = delete;
  ReleaseLateAnswers& operator=(const ReleaseLateAnswers&) = delete;
  ~ReleaseLateAnswers() {
    late_answer_detail::Gate& g = late_answer_detail::gate();
    g.release->settle(std::nullopt);
    QElapsedTimer clock;
    clock.start();
    while (*g.waiting > 0 && clock.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    g = late_answer_detail::Gate{};  // later answers wait their full delay again
  }
};

}  // namespace karvo
