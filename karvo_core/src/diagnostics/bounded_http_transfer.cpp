// The bounded transfer over the shared HTTPS client, its budget kept by the scheduler.
#include "diagnostics/bounded_http_transfer.h"

#include <algorithm>

namespace karvo {

BoundedHttpTransfer::BoundedHttpTransfer(Scheduler& scheduler,
                                         std::shared_ptr<const HttpsClient> client)
    : _scheduler(&scheduler),
      _client(client ? std::move(client) : std::make_shared<const HttpsClient>()) {}

QCoro::Task<TransferOutcome> BoundedHttpTransfer::operator()(HealthTarget target,
                                                             TransferBudget budget) const {
  TransferOutcome outcome{target, std::nullopt, std::nullopt, 0, std::nullopt};

  // The abort trigger: the budget ends the request wherever it is.
  HttpsCancel abort;
  const uint64_t timer = _scheduler->singleShot(budget.timeout, &abort, [&abort] {
    abort.cancel("the transfer ran out of its time budget");
  });
  struct TimerGuard {
    Scheduler* scheduler;
    uint64_t handle;
    ~TimerGuard() { scheduler->cancel(handle); }
  } guard{_scheduler, timer};

  HttpsRequest request;
  request.url = target.url;
  // The client adds Accept-Encoding: identity itself and never reuses a connection.
  request.headers = {{"Connection", "close"}, {"Cache-Control", "no-cache"}};
  // The scheduler's budget decides; the client's own limits only back it up.
  request.headTimeout = budget.timeout + std::chrono::seconds(1);
  request.bodyTimeout = budget.timeout + std::chrono::seconds(1);
  request.maxBodyBytes = std::max<size_t>(kReadCapBytes, static_cast<size_t>(target.maxBodyBytes));

  HttpsResponse response;
  try {
    QCoro::Task<HttpsResponse> getting = _client->get(request, &abort);
    response = co_await std::move(getting);
  } catch (const HttpsFailure& failure) {
    switch (failure.kind()) {
      case HttpsFailureKind::cancelled:
      case HttpsFailureKind::headTimeout:
      case HttpsFailureKind::bodyTimeout:
        outcome.failure = TransferFailure::timeout;
        break;
      case HttpsFailureKind::bodyTooLong:
        outcome.failure = TransferFailure::error;
        outcome.bytes = static_cast<int64_t>(request.maxBodyBytes) + 1;
        outcome.message = "longer than " + std::to_string(target.maxBodyBytes) + " bytes";
        break;
      case HttpsFailureKind::transport:
        outcome.failure = TransferFailure::error;
        outcome.message = failure.what();
        break;
    }
    co_return outcome;
  }

  outcome.statusCode = response.status;
  if (response.status != target.expectedStatus) {
    outcome.failure = TransferFailure::status;
    co_return outcome;  // the body is discarded unread by the caller
  }
  outcome.bytes = static_cast<int64_t>(response.body.size());
  if (outcome.bytes > target.maxBodyBytes) {
    outcome.failure = TransferFailure::error;
    outcome.message = "longer than " + std::to_string(target.maxBodyBytes) + " bytes";
  }
  co_return outcome;
}

}  // namespace karvo
