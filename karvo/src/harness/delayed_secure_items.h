// Development fixtures: secure storage that answers nothing until a delay after its creation has
// passed, as a Secret Service that is still starting or being unlocked does; later calls answer
// at once. A person or a test can watch the start-up wait for it.
#pragma once

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

#include "subscription/secure_items.h"

namespace karvo {

class DelayedSecureItems final : public SecureItems {
 public:
  DelayedSecureItems(std::shared_ptr<SecureItems> inner, std::chrono::milliseconds delay)
      : _inner(std::move(inner)), _readyAt(std::chrono::steady_clock::now() + delay) {}

  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    auto waiting = _untilReady();
    co_await waiting;
    auto reading = _inner->read(std::move(key));
    co_return co_await reading;
  }
  QCoro::Task<> write(std::string key, std::string value, ItemAccess access) override {
    auto waiting = _untilReady();
    co_await waiting;
    auto writing = _inner->write(std::move(key), std::move(value), access);
    co_await writing;
  }
  QCoro::Task<> remove(std::string key) override {
    auto waiting = _untilReady();
    co_await waiting;
    auto removing = _inner->remove(std::move(key));
    co_await removing;
  }

 private:
  std::shared_ptr<SecureItems> _inner;
  QCoro::Task<> _untilReady() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        _readyAt - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      auto sleeping = QCoro::sleepFor(left);
      co_await sleeping;
    }
  }

  std::chrono::steady_clock::time_point _readyAt;
};

}  // namespace karvo
