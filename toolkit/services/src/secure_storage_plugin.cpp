// Secure storage over a secure item store.
#include "secure_storage_plugin.h"

#include <karvo_build_settings.h>

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include "call_arguments.h"

namespace karvo::toolkit::services {

namespace {

using Status = StoreOutcome::Status;

// The reason a key is refused, or nothing when it is acceptable.
std::optional<std::string> keyProblem(const std::optional<QString>& key) {
  if (!key || key->isEmpty()) return "a key is required";
  // The limit counts UTF-8 bytes, not characters: 100 characters of three bytes each make 300 and
  // are refused.
  if (key->toUtf8().size() > kMaxKeyBytes) return "the key is too long";
  for (QChar c : *key) {
    if (c.category() == QChar::Other_Control) return "the key contains a control character";
  }
  // A caller writing under this key would overwrite the list that readAll and deleteAll work from.
  if (*key == QLatin1String(kSecureStorageIndexKey)) return "the key is reserved";
  return std::nullopt;
}

// Answers a failed outcome of `operation`; false when the outcome is not a failure.
bool answerFailure(const MethodResultSink& result, const StoreOutcome& outcome,
                   const char* operation) {
  // Both ok and notFound fall through to false, so a caller to whom a missing item matters checks
  // the status itself.
  if (outcome.status == Status::unavailable) {
    result.error("unavailable", "secure storage is unavailable: " + outcome.detail.toStdString());
    return true;
  }
  if (outcome.status == Status::failed) {
    result.error("failed", std::string("secure storage ") + operation +
                               " failed: " + outcome.detail.toStdString());
    return true;
  }
  return false;
}

}  // namespace

QString secureStorageServiceName() {
  return QString::fromUtf8(settings::appBundleIdentifier.data(),
                           static_cast<qsizetype>(settings::appBundleIdentifier.size()));
}

SecureStoragePlugin::SecureStoragePlugin(std::unique_ptr<SecureStoreBackend> backend,
                                         QObject* parent)
    : QObject(parent), backend_(std::move(backend)) {}

SecureStoragePlugin::~SecureStoragePlugin() {
  if (platform_) MethodChannel(*platform_, kSecureStorageChannel).setMethodCallHandler({});
}

void SecureStoragePlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kSecureStorageChannel)
      .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
        _handle(call, result);
      });
}

void SecureStoragePlugin::_handle(const MethodCall& call, const MethodResultSink& result) {
  const std::string& m = call.method;
  // The request holds its own copies of the method name and the result sink, because it may be
  // answered long after this call has returned.
  Request request{m, {}, {}, result};
  if (m == "read" || m == "write" || m == "delete") {
    // Arguments are checked before queueing, so a bad call is answered at once, even ahead of
    // earlier calls that still wait.
    const std::optional<QString> key = detail::stringArgument(call.arguments, "key");
    if (auto problem = keyProblem(key)) {
      result.error("bad_args", m + ": " + *problem);
      return;
    }
    request.key = *key;
    if (m == "write") {
      // The size is checked on the encoded text before it is copied anywhere else.
      const Value* value = call.arguments.find("value");
      if (value == nullptr || !value->isString()) {
        result.error("bad_args", "write: a string value is required");
        return;
      }
      if (static_cast<qsizetype>(value->asString().size()) > kMaxValueBytes) {
        result.error("bad_args", "write: the value is too long");
        return;
      }
      request.value = QString::fromStdString(value->asString());
    }
  } else if (m != "readAll" && m != "deleteAll") {
    result.notImplemented();
    return;
  }
  // A drain that is already running picks this request up in its loop; starting a second one would
  // let two requests interleave.
  queue_.push_back(std::move(request));
  if (!draining_) _drain();  // runs until its first wait; the task object may go at once
}

QCoro::Task<void> SecureStoragePlugin::_drain() {
  draining_ = true;
  while (!queue_.empty()) {
    // Taken off the queue before any waiting, so calls that arrive meanwhile only append behind
    // it.
    Request request = std::move(queue_.front());
    queue_.pop_front();
    auto task = _perform(std::move(request));
    // The next request starts only after this one has finished. Otherwise two writes could both
    // read the index ["a"], add "b" and "c" separately, and the later index write would lose the
    // other's key.
    co_await task;
  }
  // Nothing is awaited between finding the queue empty and this line, so a call on the same thread
  // cannot slip in between and be left waiting.
  draining_ = false;
}

QCoro::Task<SecureStoragePlugin::Index> SecureStoragePlugin::_readIndex() {
  auto task = backend_->readItem(QString::fromLatin1(kSecureStorageIndexKey));
  Index index{};
  index.outcome = co_await task;
  // A store without an index counts as one with no keys, so callers see either ok or a real
  // failure.
  if (index.outcome.status == Status::notFound) {
    index.outcome.status = Status::ok;
    co_return index;
  }
  if (index.outcome.status != Status::ok) co_return index;
  const QJsonDocument doc = QJsonDocument::fromJson(index.outcome.value.toUtf8());
  if (!doc.isArray()) {
    // Only our own writes put it there; start afresh rather than block every write.
    qWarning("karvo: secure storage index unreadable; starting a new one");
  }
  // For a document that is not an array this loop has nothing to visit, and the key list stays
  // empty. Other entries are filtered: ["a", "a", 3] gives just "a".
  for (const auto& item : doc.array()) {
    if (item.isString() && !index.keys.contains(item.toString()))
      index.keys.push_back(item.toString());
  }
  index.outcome.value.clear();
  co_return index;
}

QCoro::Task<StoreOutcome> SecureStoragePlugin::_writeIndex(QStringList keys) {
  const QString text = QString::fromUtf8(
      QJsonDocument(QJsonArray::fromStringList(keys)).toJson(QJsonDocument::Compact));
  auto task = backend_->writeItem(QString::fromLatin1(kSecureStorageIndexKey), text);
  co_return co_await task;
}

QCoro::Task<void> SecureStoragePlugin::_perform(Request request) {
  // These references point into `request`, which is taken by value and so lives in the coroutine
  // across every wait.
  const MethodResultSink& result = request.result;
  const std::string& m = request.method;

  if (m == "read") {
    auto task = backend_->readItem(request.key);
    const StoreOutcome got = co_await task;
    if (answerFailure(result, got, "read")) co_return;
    // A missing item is answered with null, which keeps it distinct from a stored empty text.
    result.success(got.status == Status::ok ? Value(got.value.toStdString()) : Value());
    co_return;
  }

  if (m == "write") {
    auto readTask = _readIndex();
    Index index = co_await readTask;
    if (answerFailure(result, index.outcome, "write")) co_return;
    // Overwriting a known key leaves the index as it is. For a new key "b" the index ["a"] is
    // first stored as ["a","b"]; if the item write then fails, "b" is an entry without an item,
    // which readAll skips.
    if (!index.keys.contains(request.key)) {
      index.keys.push_back(request.key);
      auto indexTask = _writeIndex(index.keys);
      const StoreOutcome written = co_await indexTask;
      if (answerFailure(result, written, "write")) co_return;
    }
    auto task = backend_->writeItem(request.key, request.value);
    const StoreOutcome written = co_await task;
    if (answerFailure(result, written, "write")) co_return;
    result.success();
    co_return;
  }

  if (m == "delete") {
    // A key that has no item goes on to the index step too, so deleting it again clears a stale
    // entry.
    auto task = backend_->deleteItem(request.key);
    const StoreOutcome deleted = co_await task;
    if (answerFailure(result, deleted, "delete")) co_return;
    auto readTask = _readIndex();
    Index index = co_await readTask;
    // A failed index read is not reported to the caller, since the item itself is already deleted.
    if (index.outcome.status == Status::ok && index.keys.removeAll(request.key) > 0) {
      auto indexTask = _writeIndex(index.keys);
      const StoreOutcome written = co_await indexTask;
      // The item is gone; a stale index entry only costs a lookup later.
      if (written.status != Status::ok) qWarning("karvo: secure storage index not updated");
    }
    result.success();
    co_return;
  }

  auto readTask = _readIndex();
  const Index index = co_await readTask;
  // _handle lets just five methods into the queue and three have returned above, so this is
  // readAll or else deleteAll.
  if (m == "readAll") {
    if (answerFailure(result, index.outcome, "read")) co_return;
    Map all;
    for (const QString& key : index.keys) {
      auto task = backend_->readItem(key);
      const StoreOutcome got = co_await task;
      // One failing item fails the whole call; the caller never gets a partial map that looks
      // complete.
      if (answerFailure(result, got, "read")) co_return;
      if (got.status == Status::ok) all.emplace(key.toStdString(), got.value.toStdString());
    }
    result.success(std::move(all));
    co_return;
  }

  // deleteAll
  if (answerFailure(result, index.outcome, "delete")) co_return;
  for (const QString& key : index.keys) {
    auto task = backend_->deleteItem(key);
    const StoreOutcome deleted = co_await task;
    // Stopping here leaves the index untouched, so a repeated deleteAll can finish the work. If
    // "b" of ["a","b","c"] fails, the next run finds "a" missing, which is no failure, and goes on
    // to "b".
    if (answerFailure(result, deleted, "delete")) co_return;
  }
  // The index goes last, because until then it is the only record of which items remain. If there
  // was none, the outcome is notFound and the call still succeeds.
  auto task = backend_->deleteItem(QString::fromLatin1(kSecureStorageIndexKey));
  const StoreOutcome deleted = co_await task;
  if (answerFailure(result, deleted, "delete")) co_return;
  result.success();
}

}  // namespace karvo::toolkit::services
