// The subscription store's algorithms: record reads with legacy migration, the process-wide queue
// of replacements, and the two replacement rules (never backwards; compare-and-swap).
#include "subscription/subscription_store.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <coroutine>
#include <deque>
#include <stdexcept>

#include "subscription/keychain_secure_items.h"

namespace karvo {

namespace {

// Runs record replacements one at a time for the whole process, in the order they asked, whether
// the one before succeeded or failed. Only touched from the main thread.
class ReplacementQueue {
 public:
  // Ownership of the current turn. The destructor passes the turn on, also when an exception
  // unwinds the holder, so a failed replacement does not block those behind it. Moving clears the
  // source, so each turn is released once.
  class Slot {
   public:
    explicit Slot(ReplacementQueue* queue) : _queue(queue) {}
    Slot(Slot&& other) noexcept : _queue(std::exchange(other._queue, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (_queue != nullptr) _queue->_release();
    }

   private:
    ReplacementQueue* _queue;
  };

  struct Turn {
    ReplacementQueue* queue;

    // Takes a free queue at once, without suspending. Setting _busy here makes a caller that
    // arrives during the holder's next co_await line up instead of entering too.
    bool await_ready() const noexcept {
      if (queue->_busy) return false;
      queue->_busy = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> handle) const { queue->_waiting.push_back(handle); }
    // _busy is already set on both paths: by await_ready() for a free queue, or left set by
    // _release() for a resumed waiter.
    Slot await_resume() const noexcept { return Slot(queue); }
  };

  // co_await acquire() gives a Slot; the next replacement runs once it is destroyed.
  Turn acquire() { return Turn{this}; }

 private:
  void _release() {
    if (_waiting.empty()) {
      _busy = false;
      return;
    }
    // The queue stays busy: the turn passes straight to the next waiter, resumed on a later turn
    // of the event loop rather than inside the finishing replacement.
    auto next = _waiting.front();
    // If A finishes while B and C wait, B is taken off here and resumed later. A caller D arriving
    // in between still sees _busy and lines up behind C, which keeps the order of asking.
    _waiting.pop_front();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
  }

  bool _busy = false;
  std::deque<std::coroutine_handle<>> _waiting;
};

// One static queue serves every store instance, so the read and write of one store cannot
// interleave with a replacement made through another.
ReplacementQueue& replacementQueue() {
  static ReplacementQueue queue;
  return queue;
}

std::string revisionText(std::optional<int64_t> revision) {
  return revision ? std::to_string(*revision) : std::string("null");
}

}  // namespace

SubscriptionStoreException::SubscriptionStoreException(std::string operation, std::string detail)
    : _operation(std::move(operation)),
      _detail(std::move(detail)),
      _message("subscription store: " + _operation + " refused (" + _detail + ")") {}

SubscriptionStoreConflict::SubscriptionStoreConflict(std::optional<int64_t> expected,
                                                     std::optional<int64_t> found)
    : _expected(expected),
      _found(found),
      _message("subscription store: record moved on (expected revision " + revisionText(expected) +
               ", found " + revisionText(found) + ")") {}

SecureSubscriptionStore::SecureSubscriptionStore()
    : SecureSubscriptionStore(std::make_shared<KeychainSecureItems>()) {}

SecureSubscriptionStore::SecureSubscriptionStore(std::shared_ptr<SecureItems> items)
    : _items(std::move(items)) {
  auto* app = QCoreApplication::instance();
  // The replacement queue has no lock and resumes waiters on the application's thread, so a store
  // may be created only there and only once the application object exists.
  if (app == nullptr || QThread::currentThread() != app->thread()) {
    throw std::logic_error("SecureSubscriptionStore belongs to the root isolate");
  }
}

// A record under the current key wins, and corrupt text there throws instead of falling back to
// legacy items. Reading migrates nothing in storage: the legacy record exists only in memory until
// a replacement writes one.
QCoro::Task<std::optional<SubscriptionRecord>> SecureSubscriptionStore::readRecord() {
  auto stored = co_await _items->read(kSubscriptionItem);
  if (stored) co_return SubscriptionRecord::fromJson(*stored);
  if (!_legacyPending) co_return std::nullopt;

  std::optional<std::string> url;
  // The keys are tried in array order and the first item found decides.
  for (const char* key : kLegacyManifestUrlItems) {
    url = co_await _items->read(key);
    if (url) break;
  }
  if (!url || !isUriWithScheme(*url)) co_return std::nullopt;
  std::optional<std::string> candidate;
  for (const char* key : kLegacyCachedManifestItems) {
    candidate = co_await _items->read(key);
    if (candidate) break;
  }
  // Revision 0 sets a migrated record apart from no record: replaceRecordIf() matches it with
  // expected 0, while an empty storage needs an empty expected.
  co_return LegacySubscription{0, std::move(*url), std::move(candidate)};
}

QCoro::Task<> SecureSubscriptionStore::_writeRecord(SubscriptionRecord record) {
  // The new record is written before the legacy items are removed, so a failed write leaves the
  // old data for the next read.
  co_await _items->write(kSubscriptionItem, record.toJson(), ItemAccess::afterFirstUnlock);
  if (!_legacyPending) co_return;
  for (const char* key : {kLegacyManifestUrlItems[0], kLegacyManifestUrlItems[1],
                          kLegacyCachedManifestItems[0], kLegacyCachedManifestItems[1]}) {
    co_await _items->remove(key);
  }
  // Cleared only after every removal. If one throws, the next write tries again, and meanwhile
  // readRecord() finds the new record first and ignores the leftovers.
  _legacyPending = false;
}

QCoro::Task<SubscriptionRecord> SecureSubscriptionStore::replaceRecordNext(
    SubscriptionRecord record) {
  // The slot must stay a named local: it holds the turn across both the read and the write. As a
  // discarded temporary it would release the turn at once.
  auto slot = co_await replacementQueue().acquire();
  int64_t stored = 0;
  bool readFailed = false;
  try {
    auto current = co_await readRecord();
    if (current) stored = current->revision();
  } catch (const SubscriptionStoreException&) {
    // Only these two errors count as an unknown revision, which lets a replacement overwrite an
    // unreadable record. Other exceptions leave before anything is written.
    readFailed = true;
  } catch (const SubscriptionRecordCorrupt&) {
    readFailed = true;
  }
  // Unknown stored revision: the record's own revision is taken as the next one.
  if (readFailed) stored = record.revision() - 1;
  // With 5 stored, a record carrying 3 or 5 is written as 6 and one carrying 8 stays 8. After a
  // failed read, a record carrying 7 gives stored 6 and is written as 7.
  const int64_t revision = stored < record.revision() ? record.revision() : stored + 1;
  SubscriptionRecord written = record.withRevision(revision);
  co_await _writeRecord(written);
  // The caller needs the returned record, because its revision may differ from the one passed in
  // and a later replaceRecordIf() must expect the stored one.
  co_return written;
}

// Writes only if the stored revision is still the expected one; an empty expected means that no
// record may exist. The record keeps the revision it carries, so the caller must have raised it.
// Unlike in replaceRecordNext(), a SubscriptionStoreException from the read reaches the caller and
// nothing is written.
QCoro::Task<> SecureSubscriptionStore::replaceRecordIf(SubscriptionRecord record,
                                                       std::optional<int64_t> expected) {
  auto slot = co_await replacementQueue().acquire();
  std::optional<int64_t> stored;
  bool corrupt = false;
  try {
    auto current = co_await readRecord();
    if (current) stored = current->revision();
  } catch (const SubscriptionRecordCorrupt&) {
    corrupt = true;
  }
  // Corruption needs its own flag: stored is empty in that case and would equal an empty expected,
  // so the unreadable record would be overwritten as if there were none.
  if (corrupt) throw SubscriptionStoreConflict(expected, std::nullopt);
  if (stored != expected) throw SubscriptionStoreConflict(expected, stored);
  co_await _writeRecord(std::move(record));
}

QCoro::Task<std::optional<std::string>> SecureSubscriptionStore::readDeviceId() {
  co_return co_await _items->read(kDeviceIdItem);
}

// This write and the one for the secret below bypass the replacement queue and carry no revision,
// so they replace the item without a conflict check.
QCoro::Task<> SecureSubscriptionStore::writeDeviceId(std::string id) {
  co_await _items->write(kDeviceIdItem, std::move(id), ItemAccess::whenUnlocked);
}

QCoro::Task<std::optional<std::string>> SecureSubscriptionStore::readClashSecret() {
  co_return co_await _items->read(kClashSecretItem);
}

QCoro::Task<> SecureSubscriptionStore::writeClashSecret(std::string secret) {
  co_await _items->write(kClashSecretItem, std::move(secret), ItemAccess::whenUnlocked);
}

// Goes through readRecord(), so it also returns the URL of a pending or legacy link, and a corrupt
// record throws. No record and an empty record both give none.
QCoro::Task<std::optional<std::string>> SecureSubscriptionStore::readManifestUrl() {
  auto record = co_await readRecord();
  if (!record) co_return std::nullopt;
  co_return record->url();
}

}  // namespace karvo
