// What the supervisors need of the subscription: a bounded refresh, the current snapshot, and
// whether the snapshot the rest of the application reads has caught up with the provider's last
// publication. Snapshots are copied values, so they are told apart by a publication number.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>

#include "subscription/subscription_provider.h"

namespace karvo::supervision {

struct CatalogAccess {
  // Completes, possibly with an error, within the budget.
  std::function<QCoro::Task<>(std::chrono::milliseconds)> refresh;
  std::function<SubscriptionSnapshot()> snapshot;
  // The provider's publications so far, and those the application's snapshot value has taken in.
  // Without `shown`, the snapshot read is the provider's own and is always caught up.
  std::function<uint64_t()> published;
  std::function<uint64_t()> shown;

  // Over a provider that outlives the access; counts its publications from now on.
  [[nodiscard]] static CatalogAccess over(SubscriptionProvider& provider, QObject* context);
};

// Lets the application's snapshot take in the provider's latest publication: up to 10 turns of
// the event loop, then it returns anyway.
[[nodiscard]] QCoro::Task<> snapshotCaughtUp(const CatalogAccess& catalog, QObject* context);

}  // namespace karvo::supervision
