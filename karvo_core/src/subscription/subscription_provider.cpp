/*
 * Keeps the stored subscription record and its fetched manifest in step and publishes the state as
 * snapshots. Restore, refresh and import follow one path: read the record under a queue ticket,
 * fetch without the ticket, judge the answer, then take a ticket again to check or write the
 * record. The store can change during a fetch, so a refresh reads the record again before it uses
 * the answer. The generation counter voids older work: a step notes it at the start and gives up
 * when it has moved. Coroutines hold a QPointer to the provider, because it can be destroyed while
 * they wait.
 */
#include "subscription/subscription_provider.h"

#include <QCoroSignal>
#include <QMetaObject>
#include <QUrl>

#include "catalog/catalog_refused.h"
#include "engine/profile_builder.h"
#include "manifest/compatibility.h"
#include "manifest/fetch_deadline.h"
#include "subscription/deep_link.h"

namespace karvo {

namespace detail {

void OperationQueue::_release() {
  if (_waiters.empty()) {
    _busy = false;
    return;
  }
  // The queue stays busy: ownership passes straight to the next waiter.
  const std::coroutine_handle<> next = _waiters.front();
  _waiters.pop_front();
  // Until that turn comes _busy is still true, so a caller of acquire() in between lines up at the
  // back instead of overtaking the waiter.
  QMetaObject::invokeMethod(
      this, [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace detail

namespace {

using std::chrono::milliseconds;

std::string toStd(const QString& text) {
  return text.toStdString();
}

bool isHttps(const std::string& url) {
  return deep_link::isAllowedManifestScheme(QUrl(QString::fromStdString(url)));
}

bool olderThanFloor(const ManifestResult& result, const std::optional<CatalogVersion>& floor) {
  const auto* ok = std::get_if<ManifestOk>(&result);
  return ok && floor && ok->version && ok->version->isOlderThan(*floor);
}

bool isTransportFailure(const ManifestResult& result) {
  const auto* failure = std::get_if<ManifestFailure>(&result);
  return failure && !failure->error.isManifestFormat();
}

// Same variant and same url: the record names the same subscription.
bool sameIdentity(const std::optional<SubscriptionRecord>& a,
                  const std::optional<SubscriptionRecord>& b) {
  // Two missing records match; one missing record does not. The revision and the stored body are
  // left out, so a refresh that only stored a newer manifest for the same link does not count as a
  // change.
  if (!a || !b) return !a && !b;
  return a->value().index() == b->value().index() && a->url() == b->url();
}

// Turns a thrown error into a ManifestFailure, so the mirror loop can treat a failed attempt as an
// ordinary answer. The deadline may be null and must outlive this task.
QCoro::Task<ManifestResult> fetchOnce(std::shared_ptr<ManifestClient> client, QString url,
                                      FetchDeadline* deadline) {
  try {
    const QUrl target(url);
    QCoro::Task<ManifestResult> task = client->fetch(target, deadline);
    ManifestResult result = co_await std::move(task);
    co_return result;
  } catch (const FetchTimeout& e) {
    co_return ManifestFailure{ManifestError{ManifestErrorKind::timeout, e.what()}};
  } catch (const std::exception& e) {
    co_return ManifestFailure{ManifestError{ManifestErrorKind::transport, e.what()}};
  }
}

}  // namespace

std::string_view subscriptionPhaseName(SubscriptionPhase phase) {
  switch (phase) {
    case SubscriptionPhase::empty:
      return "empty";
    case SubscriptionPhase::loading:
      return "loading";
    case SubscriptionPhase::ready:
      return "ready";
    case SubscriptionPhase::unreachable:
      return "unreachable";
    case SubscriptionPhase::rejected:
      return "rejected";
    case SubscriptionPhase::inactive:
      return "inactive";
    case SubscriptionPhase::deviceLimit:
      return "deviceLimit";
    case SubscriptionPhase::legacyPending:
      return "legacyPending";
    case SubscriptionPhase::storageFailure:
      return "storageFailure";
    case SubscriptionPhase::deleting:
      return "deleting";
  }
  return "empty";
}

std::string_view importOutcomeName(const ImportOutcome& outcome) {
  if (std::holds_alternative<ImportCommitted>(outcome)) return "ImportCommitted";
  if (std::holds_alternative<ImportRefused>(outcome)) return "ImportRefused";
  return "ImportSuperseded";
}

// Needs a non-null exception pointer, since rethrowing a null one is undefined. The named types
// come before std::exception because the first matching handler wins.
std::string providerErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SubscriptionStoreException& e) {
    return e.toString();
  } catch (const SubscriptionRecordCorrupt& e) {
    return e.toString();
  } catch (const SubscriptionStoreConflict& e) {
    return e.toString();
  } catch (const ManifestFormatException& e) {
    return e.toString();
  } catch (const FetchTimeout& e) {
    return "FetchTimeout: " + e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

SubscriptionProvider::SubscriptionProvider(std::shared_ptr<SubscriptionStore> store,
                                           std::shared_ptr<ManifestClient> client, QObject* parent)
    : SubscriptionProvider(std::move(store), std::move(client), Options{}, parent) {}

SubscriptionProvider::SubscriptionProvider(std::shared_ptr<SubscriptionStore> store,
                                           std::shared_ptr<ManifestClient> client, Options options,
                                           QObject* parent)
    : QObject(parent),
      _store(std::move(store)),
      _client(std::move(client)),
      _bases(options.manifestBases.isEmpty() ? deep_link::defaultManifestBases()
                                             : std::move(options.manifestBases)),
      _clock(std::move(options.clock)),
      _queue(std::make_shared<detail::OperationQueue>()) {
  qRegisterMetaType<SubscriptionSnapshot>();
  if (options.refreshInterval.count() > 0) {
    _hourly.setInterval(options.refreshInterval);
    connect(&_hourly, &QTimer::timeout, this, &SubscriptionProvider::_startBackgroundRefresh);
    _hourly.start();
  }
}

SubscriptionProvider::~SubscriptionProvider() = default;

// ---- publishing -------------------------------------------------------------------------

void SubscriptionProvider::_publish(SubscriptionSnapshot snapshot) {
  _current = std::move(snapshot);
  emit snapshotPublished(_current);
}

SubscriptionSnapshot SubscriptionProvider::_withCached(SubscriptionPhase phase,
                                                       std::optional<std::string> message) const {
  return {phase, _current.manifest, std::move(message), _current.manifest.has_value()};
}

SubscriptionSnapshot SubscriptionProvider::_loading() const {
  return {SubscriptionPhase::loading, _current.manifest, std::nullopt, _current.fromCache};
}

SubscriptionSnapshot SubscriptionProvider::_adoptShown(std::optional<AppManifest> cached) {
  if (cached) return {SubscriptionPhase::ready, std::move(cached), std::nullopt, true};
  return {SubscriptionPhase::loading, std::nullopt, std::nullopt, false};
}

void SubscriptionProvider::_publishStorageFailure(const std::string& text) {
  // After a failed read the stored record is unknown. If a manifest stays on show, the next good
  // read finds no previous record and reports foreign, which makes the callers show what is really
  // stored.
  _record.reset();
  _publish(_withCached(SubscriptionPhase::storageFailure, text));
}

void SubscriptionProvider::_clearMemory() {
  _accepted.reset();
  _issuedAt.reset();
  _expiresAt.reset();
  _fetchedAt.reset();
}

void SubscriptionProvider::_raiseGeneration() {
  ++_generation;
  // Joiners of the dropped refresh still hear it end; nobody new joins it.
  _inFlight.reset();
}

CatalogTime SubscriptionProvider::_now() const {
  if (_clock) return _clock();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::optional<CatalogFreshnessState> SubscriptionProvider::freshness() const {
  if (!_issuedAt) return std::nullopt;
  return kCatalogFreshnessPolicy.assess(_expiresAt, _fetchedAt, *_issuedAt, _now());
}

// ---- record, hydration, fetch, judgement, replacement ------------------------------------

QCoro::Task<bool> SubscriptionProvider::_readNoting() {
  // Call with a queue ticket held, so that no other step swaps _record during the read. The copied
  // pointer keeps the store alive if the provider goes away.
  QPointer<SubscriptionProvider> self(this);
  auto store = _store;
  std::optional<SubscriptionRecord> next = co_await store->readRecord();
  if (!self) co_return false;
  const std::optional<SubscriptionRecord> previous = std::move(_record);
  _record = std::move(next);
  // True when the store no longer holds what this provider last knew: a manifest is on show with
  // no known record, or the record differs, revision included. With revision 3 known and 4 read
  // the result is true; on the first read after start, with nothing known or shown, it is false,
  // yet the memory is still cleared.
  const bool foreign =
      (!previous && _current.manifest.has_value()) || (previous && _record != previous);
  if (foreign || !previous) _clearMemory();
  co_return foreign;
}

// Decodes the body kept in an active or legacy record and returns its manifest; other kinds give
// nothing. As a side effect it can raise _accepted, the version later answers must not fall below.
std::optional<AppManifest> SubscriptionProvider::_hydrate(
    const std::optional<SubscriptionRecord>& record) {
  if (!record) return std::nullopt;
  std::optional<std::string> body;
  std::optional<CatalogVersion> floor;
  if (const auto* active = record->as<ActiveSubscription>()) {
    body = active->raw;
    floor = active->floor;
  } else if (const auto* legacy = record->as<LegacySubscription>()) {
    body = legacy->candidate;
  }
  std::optional<ManifestOk> decoded;
  if (body) {
    try {
      decoded = _client->decodeCached(*body);
    } catch (...) {
      // A stored body that cannot be decoded just means there is nothing cached to show.
      decoded.reset();
    }
  }
  // Falls back to the recorded floor, so rollback is still refused when the stored body has no
  // version or cannot be decoded.
  const std::optional<CatalogVersion> candidate =
      decoded && decoded->version ? decoded->version : floor;
  // Moves forward within one catalog and switches freely between catalogs: with version 7
  // accepted, a stored 5 of the same catalog changes neither the version nor its times.
  if (candidate && (!_accepted || _accepted->catalogId != candidate->catalogId ||
                    _accepted->isOlderThan(*candidate))) {
    _accepted = candidate;
    _issuedAt = decoded ? decoded->issuedAt : std::nullopt;
    _expiresAt = decoded ? decoded->expiresAt : std::nullopt;
  }
  if (!decoded) return std::nullopt;
  return std::move(decoded->manifest);
}

// Asks the link itself first, then its mirrors in order, until one gives a usable answer. All
// attempts share one deadline, so the budget covers the whole series. If no mirror does better,
// the first answer is returned even when it is older than the floor; refusing it is left to
// _apply.
QCoro::Task<ManifestResult> SubscriptionProvider::_fetchWithMirrors(
    QString url, std::optional<milliseconds> budget, std::optional<CatalogVersion> floor) {
  // Only copies are used past the first wait, so a provider destroyed meanwhile is never touched.
  const std::shared_ptr<ManifestClient> client = _client;
  const QStringList mirrors = deep_link::alternateManifestUrls(url, _bases);
  std::unique_ptr<FetchDeadline> deadline;
  if (budget) deadline = std::make_unique<FetchDeadline>(*budget);

  QCoro::Task<ManifestResult> firstTask = fetchOnce(client, url, deadline.get());
  ManifestResult first = co_await std::move(firstTask);
  const bool tryMirrors =
      isTransportFailure(first) || olderThanFloor(first, floor) ||
      (std::holds_alternative<ManifestFailure>(first) &&
       std::get<ManifestFailure>(first).error.kind == ManifestErrorKind::signedManifestRefused);
  if (tryMirrors) {
    for (const QString& mirror : mirrors) {
      if (deadline && deadline->expired()) break;
      QCoro::Task<ManifestResult> mirrorTask = fetchOnce(client, mirror, deadline.get());
      ManifestResult answer = co_await std::move(mirrorTask);
      if (isTransportFailure(answer) || olderThanFloor(answer, floor)) continue;
      if (deadline) deadline->cancel();
      co_return answer;
    }
  }
  if (deadline) deadline->cancel();
  co_return first;
}

// Returns the verified manifest, or the snapshot to show instead; it publishes nothing itself.
// With importing set, a transport failure does not fall back to the manifest on show, because that
// one belongs to the subscription in use and not to the link being imported.
SubscriptionProvider::Judgement SubscriptionProvider::_judge(const ManifestResult& result,
                                                             bool importing) const {
  using P = SubscriptionPhase;
  if (const auto* failure = std::get_if<ManifestFailure>(&result)) {
    const std::string text = failure->error.toString();
    if (failure->error.kind == ManifestErrorKind::signedManifestRefused) {
      return _withCached(P::unreachable, text);
    }
    if (failure->error.isManifestFormat()) return _withCached(P::rejected, text);
    if (!_current.manifest || importing) {
      return SubscriptionSnapshot{P::unreachable, std::nullopt, text, false};
    }
    return SubscriptionSnapshot{P::ready, _current.manifest, text, true};
  }
  if (std::holds_alternative<ManifestDeviceLimit>(result)) {
    return _withCached(P::deviceLimit, std::nullopt);
  }
  if (std::holds_alternative<ManifestNotFound>(result)) {
    return _withCached(P::rejected, kNotFoundMessage);
  }
  if (std::holds_alternative<ManifestInactive>(result)) {
    return _withCached(P::inactive, std::nullopt);
  }
  const ManifestOk& ok = std::get<ManifestOk>(result);
  if (auto reason = checkCompatibility(ok.manifest.profile().singboxVersion)) {
    return SubscriptionSnapshot{P::unreachable, std::nullopt, std::move(*reason), false};
  }
  try {
    (void)ProfileBuilder().validate(ok.manifest);
  } catch (const ProfileRejected& e) {
    return _withCached(P::rejected, e.message());
  }
  return ok;
}

// Writes the record under the next revision and, on success, makes it _record; call with a queue
// ticket held. A conditional write hands the store the revision last seen, and a conflict is
// thrown on with _record untouched. An unconditional one takes over the record the store returns.
// With readBack, any other error is followed by a read to learn whether the write took effect
// after all.
QCoro::Task<> SubscriptionProvider::_replace(SubscriptionRecord record, bool conditional,
                                             bool readBack) {
  QPointer<SubscriptionProvider> self(this);
  auto store = _store;
  const std::optional<SubscriptionRecord> current = _record;
  const std::optional<int64_t> currentRevision =
      current ? std::optional<int64_t>(current->revision()) : std::nullopt;
  // From a known revision 4 this gives 5; with no known record, 0 + 1 = 1.
  SubscriptionRecord next = record.withRevision(currentRevision.value_or(0) + 1);

  std::exception_ptr error;
  try {
    if (conditional) {
      QCoro::Task<> task = store->replaceRecordIf(next, currentRevision);
      co_await std::move(task);
    } else {
      QCoro::Task<SubscriptionRecord> task = store->replaceRecordNext(next);
      SubscriptionRecord written = co_await std::move(task);
      next = std::move(written);
    }
  } catch (const SubscriptionStoreConflict&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) {
    if (error) std::rethrow_exception(error);
    co_return;
  }
  if (!error) {
    _record = std::move(next);
    co_return;
  }
  if (readBack) {
    std::optional<SubscriptionRecord> back;
    bool readFailed = false;
    try {
      back = co_await store->readRecord();
    } catch (...) {
      // The write's own error is the one the caller hears about.
      readFailed = true;
    }
    if (!self) std::rethrow_exception(error);
    if (!readFailed) {
      // The store holds exactly what was to be written, so the reported error is dropped and the
      // call succeeds.
      if (back == std::optional<SubscriptionRecord>(next)) {
        _record = std::move(next);
        co_return;
      }
      if (back != current) {
        // The store holds something this provider did not write: stop claiming any record.
        _record.reset();
        _accepted.reset();
        _issuedAt.reset();
        _expiresAt.reset();
        _publish({SubscriptionPhase::unreachable, std::nullopt, providerErrorText(error), false});
      }
    }
  }
  std::rethrow_exception(error);
}

// ---- refresh ------------------------------------------------------------------------------

std::shared_ptr<detail::RefreshCompletion> SubscriptionProvider::_startInFlight(
    QCoro::Task<> body) {
  auto run = std::make_shared<detail::RefreshCompletion>();
  // Set before _runInFlight is called: that coroutine starts at once and can reach its end here,
  // when it must find its run in _inFlight to clear it. The body is already running when it
  // arrives, as QCoro tasks start eagerly.
  _inFlight = run;
  _runInFlight(run, std::move(body));
  return run;
}

QCoro::Task<> SubscriptionProvider::_runInFlight(std::shared_ptr<detail::RefreshCompletion> run,
                                                 QCoro::Task<> body) {
  QPointer<SubscriptionProvider> self(this);
  try {
    co_await std::move(body);
  } catch (...) {
    run->error = std::current_exception();
  }
  // The slot may already belong to a newer run, so only this run's entry is cleared. It has to go
  // before finished(): a joiner that wakes and calls refresh() then starts a new one instead of
  // joining this one.
  if (self && _inFlight == run) _inFlight.reset();
  run->done = true;
  emit run->finished();
}

QCoro::Task<std::optional<SubscriptionProvider::StoredView>> SubscriptionProvider::_readStored(
    uint64_t generation) {
  // An empty result tells the caller to stop: the provider is gone, the generation moved, or the
  // failure is already published. The ticket ends with this coroutine, so callers go on to fetch
  // without it.
  QPointer<SubscriptionProvider> self(this);
  auto ticket = co_await _queue->acquire();
  if (!self || _generation != generation) co_return std::nullopt;
  QCoro::Task<std::optional<bool>> reading = _readPublishingFailure(generation);
  const std::optional<bool> foreign = co_await std::move(reading);
  if (!foreign) co_return std::nullopt;
  StoredView view{*foreign, _hydrate(_record), _record ? _record->url() : std::nullopt};
  co_return view;
}

QCoro::Task<std::optional<bool>> SubscriptionProvider::_readPublishingFailure(uint64_t generation) {
  QPointer<SubscriptionProvider> self(this);
  bool foreign = false;
  std::exception_ptr error;
  try {
    foreign = co_await _readNoting();
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || _generation != generation) co_return std::nullopt;
  if (error) {
    _publishStorageFailure(providerErrorText(error));
    co_return std::nullopt;
  }
  co_return foreign;
}

QCoro::Task<> SubscriptionProvider::restore() {
  const uint64_t g = _generation;
  QCoro::Task<std::optional<StoredView>> reading = _readStored(g);
  std::optional<StoredView> stored = co_await std::move(reading);
  if (!stored) co_return;
  const bool foreign = stored->foreign;
  const std::optional<AppManifest>& cached = stored->cached;
  const std::optional<std::string>& url = stored->url;

  if (foreign) {
    _publish(_adoptShown(cached));
  } else if (cached) {
    _publish({SubscriptionPhase::ready, cached, std::nullopt, true});
  }

  if (!url) {
    _publish({});
  } else if (!isHttps(*url)) {
    _publish(_withCached(SubscriptionPhase::unreachable, kInsecureStoredLinkMessage));
  } else {
    _publish(_loading());
    if (!_inFlight) {
      // The fetch is not awaited: restore() returns once the stored state is on show. _accepted,
      // brought up to date by _hydrate, serves as the floor.
      _startInFlight(_fetchAndApply(QString::fromStdString(*url), std::nullopt, _accepted, g));
    }
  }
}

QCoro::Task<> SubscriptionProvider::refresh(std::optional<milliseconds> budget) {
  // Joins the running refresh or starts one. A failed fetch is not thrown but published by _apply;
  // what is thrown here is a budget that ran out while joining, or an error that escaped the
  // steps.
  std::shared_ptr<detail::RefreshCompletion> run = _inFlight;
  const bool joining = run != nullptr;
  // A refresh started here gets the budget for its fetch; one already running is only waited for.
  if (!run) run = _startInFlight(_refreshSteps(budget));
  // The steps can end without ever suspending; finished() has then already been emitted, and
  // waiting for it would never return.
  if (run->done) {
    if (run->error) std::rethrow_exception(run->error);
    co_return;
  }
  if (budget && joining) {
    const auto joined = co_await qCoro(run.get(), &detail::RefreshCompletion::finished, *budget);
    // done is looked at again because the refresh may have ended just as the wait timed out. A
    // refresh that overruns the joiner's budget keeps running for the others.
    if (!joined && !run->done) {
      throw FetchTimeout("the refresh did not end within its budget");
    }
  } else {
    co_await qCoro(run.get(), &detail::RefreshCompletion::finished);
  }
  if (run->error) std::rethrow_exception(run->error);
}

QCoro::Task<> SubscriptionProvider::_refreshSteps(std::optional<milliseconds> budget) {
  const uint64_t g = _generation;
  QCoro::Task<std::optional<StoredView>> reading = _readStored(g);
  std::optional<StoredView> stored = co_await std::move(reading);
  if (!stored) co_return;
  const bool foreign = stored->foreign;
  std::optional<AppManifest>& cached = stored->cached;
  if (!foreign && _current.manifest) cached.reset();
  const std::optional<std::string>& url = stored->url;

  if (foreign) {
    _publish(_adoptShown(cached));
  } else if (cached && !_current.manifest) {
    _publish({SubscriptionPhase::ready, cached, std::nullopt, true});
  }
  if (!url) {
    _publish({});
    co_return;
  }
  if (!isHttps(*url)) {
    _publish(_withCached(SubscriptionPhase::unreachable, kInsecureStoredLinkMessage));
    co_return;
  }
  _publish(_loading());
  QCoro::Task<> fetchAndApply = _fetchAndApply(QString::fromStdString(*url), budget, _accepted, g);
  co_await std::move(fetchAndApply);
}

QCoro::Task<> SubscriptionProvider::_fetchAndApply(QString url, std::optional<milliseconds> budget,
                                                   std::optional<CatalogVersion> floor,
                                                   uint64_t generation) {
  QPointer<SubscriptionProvider> self(this);
  QCoro::Task<ManifestResult> fetch = _fetchWithMirrors(url, budget, std::move(floor));
  ManifestResult result = co_await std::move(fetch);
  if (!self) co_return;
  QCoro::Task<> apply = _apply(toStd(url), std::move(result), generation);
  co_await std::move(apply);
}

// Applies a fetched answer only to the record it was fetched for. The generation is checked before
// queueing to drop stale work early, and again once the ticket is held, because it can move while
// waiting. The record is then read anew, since the store may have changed during the fetch.
QCoro::Task<> SubscriptionProvider::_apply(std::string url, ManifestResult result,
                                           uint64_t generation) {
  QPointer<SubscriptionProvider> self(this);
  if (_generation != generation) co_return;
  auto ticket = co_await _queue->acquire();
  if (!self || _generation != generation) co_return;

  QCoro::Task<std::optional<bool>> reading = _readPublishingFailure(generation);
  const std::optional<bool> foreign = co_await std::move(reading);
  if (!foreign) co_return;
  if (*foreign || !_record || _record->url() != url) {
    // Someone replaced the subscription meanwhile: show theirs, not this fetch.
    _clearMemory();
    _showAdopted(_hydrate(_record));
    co_return;
  }

  Judgement judgement = _judge(result, false);
  if (auto* snapshot = std::get_if<SubscriptionSnapshot>(&judgement)) {
    // A legacy record whose fetch did not get through is not yet given up: legacyPending is the
    // phase in which LegacyRecheck keeps trying.
    if (snapshot->phase == SubscriptionPhase::unreachable && isTransportFailure(result) &&
        _record->as<LegacySubscription>()) {
      _publish({SubscriptionPhase::legacyPending, std::nullopt, snapshot->message, false});
    } else {
      _publish(std::move(*snapshot));
    }
    co_return;
  }

  ManifestOk& verified = std::get<ManifestOk>(judgement);
  // With version 7 accepted, a fetched 6 is refused and the manifest on show stays; this also
  // catches an old first answer that _fetchWithMirrors handed back.
  if (_accepted && verified.version && verified.version->isOlderThan(*_accepted)) {
    _publish(_withCached(SubscriptionPhase::unreachable, kRollbackMessage));
    co_return;
  }
  const SubscriptionRecord fresh = ActiveSubscription{0, url, verified.body, verified.version};
  // fresh carries revision 0, so the stored record is compared at 0 as well: a record at revision
  // 5 with the same link, body and version is equal, no write happens and it stays at 5.
  const bool unchanged = _record->as<ActiveSubscription>() && _record->withRevision(0) == fresh;
  if (!unchanged) {
    bool conflict = false;
    std::exception_ptr error;
    try {
      QCoro::Task<> write = _replace(fresh, /*conditional=*/true);
      co_await std::move(write);
    } catch (const SubscriptionStoreConflict&) {
      conflict = true;
    } catch (...) {
      error = std::current_exception();
    }
    // forget() raises the generation before it queues, so it can move even while this step holds
    // the ticket.
    if (!self || _generation != generation) co_return;
    if (conflict) {
      QCoro::Task<std::optional<bool>> rereading = _readPublishingFailure(generation);
      const std::optional<bool> reread = co_await std::move(rereading);
      if (!reread) co_return;
      _clearMemory();
      _showAdopted(_hydrate(_record));
      co_return;
    }
    if (error) {
      // A failed write is judged like a failed fetch, so a manifest on show survives it. Each
      // failure branch of _judge yields a snapshot, which is why std::get below cannot throw.
      const Judgement failed = _judge(
          ManifestFailure{ManifestError{ManifestErrorKind::transport, providerErrorText(error)}},
          false);
      _publish(std::get<SubscriptionSnapshot>(failed));
      co_return;
    }
  }
  _accepted = verified.version;
  _issuedAt = verified.issuedAt;
  _expiresAt = verified.expiresAt;
  _fetchedAt = _now();
  _publish({SubscriptionPhase::ready, std::move(verified.manifest), std::nullopt, false});
}

void SubscriptionProvider::_showAdopted(std::optional<AppManifest> cached) {
  if (!_record || _record->as<NoSubscription>()) {
    _publish({});
    return;
  }
  const bool noCached = !cached;
  _publish(_adoptShown(std::move(cached)));
  // Not awaited: this call can itself be part of the refresh in flight, and waiting here for its
  // end would block forever.
  if (noCached) _refreshAfterInFlight(_generation);
}

QCoro::Task<> SubscriptionProvider::_refreshAfterInFlight(uint64_t generation) {
  QPointer<SubscriptionProvider> self(this);
  // Calling refresh() straight away would only join the run that is about to end with its old
  // answer, so its end is awaited first.
  if (std::shared_ptr<detail::RefreshCompletion> running = _inFlight; running && !running->done) {
    co_await qCoro(running.get(), &detail::RefreshCompletion::finished);
    if (!self) co_return;
  }
  if (_generation != generation) co_return;
  co_await _backgroundRefresh();
}

void SubscriptionProvider::_startBackgroundRefresh() {
  _backgroundRefresh();
}

QCoro::Task<> SubscriptionProvider::_backgroundRefresh() {
  try {
    co_await refresh();
  } catch (const std::exception& e) {
    // Nobody waits for a background refresh; its outcome is already in the snapshots.
    qDebug("background refresh failed: %s", e.what());
  }
}

// ---- import and forget ---------------------------------------------------------------------

QCoro::Task<ImportOutcome> SubscriptionProvider::importManifestUrls(QStringList urls) {
  if (urls.isEmpty()) {
    co_return ImportRefused{_withCached(SubscriptionPhase::rejected, kInsecureImportMessage)};
  }
  QCoro::Task<ImportOutcome> import = importManifestUrl(urls.front());
  ImportOutcome outcome = co_await std::move(import);
  co_return outcome;
}

// Runs in three stages: a read under a ticket to learn what is there, a fetch without one, and
// _commitImport under a new ticket. A failed write of a verified link is thrown to the caller, not
// returned as ImportRefused.
QCoro::Task<ImportOutcome> SubscriptionProvider::importManifestUrl(QString url) {
  QPointer<SubscriptionProvider> self(this);
  if (!deep_link::isAllowedManifestScheme(QUrl(url))) {
    co_return ImportRefused{_withCached(SubscriptionPhase::rejected, kInsecureImportMessage)};
  }
  if (deep_link::carriesCredentials(QUrl(url))) {
    co_return ImportRefused{_withCached(SubscriptionPhase::rejected, kCredentialsImportMessage)};
  }
  // The latest import wins: a later call raises _importSequence, and the earlier one then finds
  // its number outdated in _commitImport. A link refused above does not raise it, so a bad link
  // does not cancel an import under way.
  const uint64_t n = ++_importSequence;
  const uint64_t g = _generation;

  std::optional<SubscriptionRecord> previous;
  bool foreign = false;
  bool readFailed = false;
  std::optional<AppManifest> cached;
  {
    auto ticket = co_await _queue->acquire();
    if (!self || _generation != g) co_return ImportSuperseded{};
    try {
      foreign = co_await _readNoting();
    } catch (...) {
      // Remembered: without knowing what is stored, the import must not overwrite it on failure.
      readFailed = true;
    }
    if (!self || _generation != g) co_return ImportSuperseded{};
    if (!readFailed) {
      previous = _record;
      if (foreign) cached = _hydrate(_record);
    }
  }
  // In this case the state is left on loading, and a refused import has to start a refresh below
  // to bring it to an end.
  const bool foreignWithoutCache = foreign && !cached;
  if (foreign) _publish(_adoptShown(cached));

  // A failed read counts as having a subscription, so a refused link is neither stored nor shown
  // over what may be there.
  const bool hadSubscription = readFailed || (previous && previous->url());
  if (!hadSubscription) _publish(_loading());

  // No floor is passed: the accepted version belongs to the subscription in use, and the imported
  // link may lead to another catalog.
  QCoro::Task<ManifestResult> fetch = _fetchWithMirrors(url, std::nullopt, std::nullopt);
  const ManifestResult result = co_await std::move(fetch);
  if (!self) co_return ImportSuperseded{};
  Judgement judgement = _judge(result, true);

  if (auto* verified = std::get_if<ManifestOk>(&judgement)) {
    ImportAction action;
    action.kind = ImportActionKind::writeActive;
    action.url = toStd(url);
    action.verified = *verified;
    QCoro::Task<CommitReport> commit = _commitImport(n, g, std::move(action), false);
    const CommitReport report = co_await std::move(commit);
    if (!self || !report.committed) co_return ImportSuperseded{};
    _fetchedAt = _now();
    _publish({SubscriptionPhase::ready, verified->manifest, std::nullopt, false});
    co_return ImportCommitted{};
  }

  SubscriptionSnapshot refusal = std::get<SubscriptionSnapshot>(std::move(judgement));
  ImportAction action;
  action.kind = ImportActionKind::recheckAfterFailure;
  action.url = toStd(url);
  action.previous = previous;
  action.firstReadFailed = readFailed;
  action.hadSubscription = hadSubscription;
  // With a subscription present the generation is kept, so a refused link does not void a refresh
  // of it that is under way.
  QCoro::Task<CommitReport> commit = _commitImport(n, g, std::move(action), hadSubscription);
  CommitReport report = co_await std::move(commit);
  if (!self || !report.committed) co_return ImportSuperseded{};
  switch (report.recheck) {
    case RecheckResult::storageFailure:
      if (!hadSubscription) _publishStorageFailure(providerErrorText(report.storageError));
      break;
    case RecheckResult::adopted:
      _showAdopted(std::move(report.adoptedCached));
      break;
    case RecheckResult::none:
      if (!hadSubscription) {
        _publish(refusal);
      } else if (foreignWithoutCache && _generation == g) {
        _startBackgroundRefresh();
      }
      break;
  }
  co_return ImportRefused{std::move(refusal)};
}

QCoro::Task<SubscriptionProvider::CommitReport> SubscriptionProvider::_commitImport(
    uint64_t sequence, uint64_t generation, ImportAction action, bool keepGeneration) {
  QPointer<SubscriptionProvider> self(this);
  CommitReport report;
  auto ticket = co_await _queue->acquire();
  if (!self || _importSequence != sequence || _generation != generation) co_return report;
  if (!keepGeneration) _raiseGeneration();
  // Taken after the import's own raise, so only a later one counts: generation 4 becomes 5 here,
  // and a forget() during the write makes it 6, which leaves committed false and the import
  // superseded.
  const uint64_t expected = _generation;
  co_await _runImportAction(action, report);
  if (!self) co_return CommitReport{};
  report.committed = _generation == expected;
  co_return report;
}

QCoro::Task<> SubscriptionProvider::_runImportAction(const ImportAction& action,
                                                     CommitReport& report) {
  QPointer<SubscriptionProvider> self(this);
  if (action.kind == ImportActionKind::writeActive) {
    const ManifestOk& verified = *action.verified;
    const SubscriptionRecord active =
        ActiveSubscription{0, action.url, verified.body, verified.version};
    QCoro::Task<> write = _replace(active, /*conditional=*/false);
    co_await std::move(write);
    if (!self) co_return;
    _accepted = verified.version;
    _issuedAt = verified.issuedAt;
    _expiresAt = verified.expiresAt;
    co_return;
  }

  bool foreign = false;
  try {
    foreign = co_await _readNoting();
  } catch (...) {
    report.recheck = RecheckResult::storageFailure;
    report.storageError = std::current_exception();
    co_return;
  }
  if (!self) co_return;
  // _readNoting compares with the last known record only, and a refresh during the fetch may
  // already have noted a change, so foreign is false by now. Comparing with the record seen before
  // the fetch catches it; after a failed first read there is nothing to compare with.
  const bool moved = !action.firstReadFailed && !sameIdentity(_record, action.previous);
  if (foreign || moved) {
    report.recheck = RecheckResult::adopted;
    report.adoptedCached = _hydrate(_record);
    co_return;
  }
  if (action.hadSubscription) co_return;

  bool conflict = false;
  try {
    // With no subscription stored, the refused link is kept as a pending record. The write is
    // conditional, so a record another writer stored since the read survives; it is adopted below.
    const SubscriptionRecord pending = PendingSubscriptionLink{0, action.url};
    QCoro::Task<> write = _replace(pending, /*conditional=*/true);
    co_await std::move(write);
  } catch (const SubscriptionStoreConflict&) {
    conflict = true;
  }
  if (!self || !conflict) co_return;
  (void)co_await _readNoting();
  if (!self) co_return;
  report.recheck = RecheckResult::adopted;
  report.adoptedCached = _hydrate(_record);
}

QCoro::Task<> SubscriptionProvider::forget() {
  QPointer<SubscriptionProvider> self(this);
  // Raised before queueing, so fetches and steps under way are voided at once, even one that holds
  // the ticket now; the write then waits its turn behind them.
  _raiseGeneration();
  const uint64_t g = _generation;
  _publish({SubscriptionPhase::deleting, std::nullopt, std::nullopt, false});
  auto ticket = co_await _queue->acquire();
  if (!self) co_return;
  std::exception_ptr error;
  try {
    const SubscriptionRecord none = NoSubscription{};
    // The old record is replaced by a NoSubscription record under a new revision, not erased.
    // Without read-back a failure goes straight to the handler below.
    QCoro::Task<> write = _replace(none, /*conditional=*/false, /*readBack=*/false);
    co_await std::move(write);
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) co_return;
  if (error) {
    // If an import or another forget() has raised the generation meanwhile, the published state
    // belongs to it; the error is still thrown to the caller.
    if (_generation == g) {
      _publish({SubscriptionPhase::deleting, std::nullopt, providerErrorText(error), false});
    }
    std::rethrow_exception(error);
  }
  if (_generation == g) {
    _clearMemory();
    _publish({});
  }
}

}  // namespace karvo
