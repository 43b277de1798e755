// In-memory secure items; see the header.
#include "subscription/in_memory_secure_items.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>

namespace karvo {

namespace {

// Resumes the coroutine on the next turn of the application's event loop.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    // Queued delivery makes the resume wait for the event loop even when called on the
    // application's own thread. A QCoreApplication must exist and its loop must run, or the
    // operation never completes.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

}  // namespace

void InMemorySecureItems::_begin(const std::string& operation, const std::string& key) {
  // Recorded before the failure check, so refused operations are listed too. The callers run this
  // before touching the items, so a refused write or delete changes nothing.
  _operations.push_back(operation + " " + key);
  auto failure = _failures.find(operation);
  if (failure != _failures.end()) throw SubscriptionStoreException(operation, failure->second);
}

// The key is taken by value because the coroutine suspends before using it; a reference could
// dangle by then.
QCoro::Task<std::optional<std::string>> InMemorySecureItems::read(std::string key) {
  co_await NextTurn{};
  _begin("read", key);
  auto it = _items.find(key);
  if (it == _items.end()) co_return std::nullopt;
  // A copy: QCoro's Task moves from an lvalue handed to co_return when the types differ.
  std::optional<std::string> value = it->second.value;
  co_return value;
}

QCoro::Task<> InMemorySecureItems::write(std::string key, std::string value, ItemAccess access) {
  co_await NextTurn{};
  _begin("write", key);
  _items[key] = Item{std::move(value), access};
}

QCoro::Task<> InMemorySecureItems::remove(std::string key) {
  co_await NextTurn{};
  // The operation's name is "delete", not "remove", both in the record and for failOperation.
  _begin("delete", key);
  // Erasing an absent key does nothing, and the task still completes normally.
  _items.erase(key);
}

void InMemorySecureItems::setItem(const std::string& key, std::string value, ItemAccess access) {
  _items[key] = Item{std::move(value), access};
}

// The pointer stays valid until that key is removed; overwriting the key changes the item in
// place.
const InMemorySecureItems::Item* InMemorySecureItems::item(const std::string& key) const {
  auto it = _items.find(key);
  return it == _items.end() ? nullptr : &it->second;
}

void InMemorySecureItems::failOperation(const std::string& operation, std::string detail) {
  _failures[operation] = std::move(detail);
}

}  // namespace karvo
