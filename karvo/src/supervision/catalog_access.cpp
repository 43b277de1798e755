// The supervisors' view of the subscription provider.
#include "supervision/catalog_access.h"

#include <memory>

#include "supervision/waits.h"

namespace karvo::supervision {

// Gives the supervisors a view of the subscription made of plain functions. over() wires them to a
// provider and numbers its publications, and snapshotCaughtUp() yields to the event loop until
// `shown` reaches that number. over() leaves `shown` unset, so for its result the wait returns at
// once.
CatalogAccess CatalogAccess::over(SubscriptionProvider& provider, QObject* context) {
  // Shared by the listener and the `published` function, so copies of the access read the same
  // counter.
  auto count = std::make_shared<uint64_t>(0);
  QObject::connect(&provider, &SubscriptionProvider::snapshotPublished, context,
                   [count](const SubscriptionSnapshot&) { ++*count; });
  CatalogAccess access;
  access.refresh = [&provider](std::chrono::milliseconds budget) -> QCoro::Task<> {
    // The budget goes into a named value first: GCC 12 and coroutine temporaries.
    std::optional<std::chrono::milliseconds> limit = budget;
    QCoro::Task<> refreshing = provider.refresh(limit);
    co_await std::move(refreshing);
  };
  access.snapshot = [&provider] { return provider.currentSnapshot(); };
  access.published = [count] { return *count; };
  return access;
}

QCoro::Task<> snapshotCaughtUp(const CatalogAccess& catalog, QObject* context) {
  if (!catalog.published || !catalog.shown) co_return;
  // Read once, so publications that arrive during the wait do not prolong it.
  const uint64_t latest = catalog.published();
  for (int turn = 0; turn < 10 && catalog.shown() < latest; ++turn) {
    co_await EventLoopYield{context};
  }
}

}  // namespace karvo::supervision
