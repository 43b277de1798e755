// One bounded GET of a health target through the tunnel: at most the budget's time in all, no
// body beyond what the target allows, no connection reuse, caches bypassed. Trouble becomes the
// outcome's failure; only a caller's programming error throws.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

#include "async/scheduler.h"
#include "diagnostics/probe_records.h"
#include "net/https_client.h"

namespace karvo {

struct TransferBudget {
  std::chrono::milliseconds timeout{5000};
};

class BoundedHttpTransfer {
 public:
  // The response is streamed: a wrong status is judged from the head with none of the body read,
  // and a body over the target's limit ends at its first byte past it (or at once, from its
  // Content-Length).
  explicit BoundedHttpTransfer(Scheduler& scheduler,
                               std::shared_ptr<const HttpsClient> client = nullptr);

  [[nodiscard]] QCoro::Task<TransferOutcome> operator()(HealthTarget target,
                                                        TransferBudget budget) const;
  // Nothing is kept between requests, so there is nothing to close; kept for the callers' shape.
  void close() {}

 private:
  Scheduler* _scheduler;
  std::shared_ptr<const HttpsClient> _client;
};

}  // namespace karvo
