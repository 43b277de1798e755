// The bounded transfer over the shared HTTPS client, its budget kept by the scheduler.
#include "diagnostics/bounded_http_transfer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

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
  const ScopedTimer limit(_scheduler, budget.timeout, &abort,
                          [&abort] { abort.cancel("the transfer ran out of its time budget"); });

  HttpsRequest request;
  request.url = target.url;
  // The client adds Accept-Encoding: identity itself and never reuses a connection.
  request.headers = {{"Connection", "close"}, {"Cache-Control", "no-cache"}};
  // The scheduler's budget decides; the client's own limits only back it up.
  request.headTimeout = budget.timeout + std::chrono::seconds(1);
  request.bodyTimeout = budget.timeout + std::chrono::seconds(1);
  request.maxBodyBytes = static_cast<size_t>(std::max<int64_t>(0, target.maxBodyBytes));

  try {
    QCoro::Task<std::unique_ptr<HttpsStream>> opening = _client->open(request, &abort);
    std::unique_ptr<HttpsStream> stream = co_await std::move(opening);
    outcome.statusCode = stream->status();
    if (stream->status() != target.expectedStatus) {
      outcome.failure = TransferFailure::status;
      co_return outcome;  // the body is left unread; dropping the stream closes the connection
    }
    // The body is counted, never kept.
    int64_t bytes = 0;
    for (;;) {
      QCoro::Task<std::optional<std::string>> reading = stream->next();
      const std::optional<std::string> piece = co_await std::move(reading);
      if (!piece) break;
      bytes += static_cast<int64_t>(piece->size());
    }
    outcome.bytes = bytes;
  } catch (const HttpsFailure& failure) {
    switch (failure.kind()) {
      case HttpsFailureKind::cancelled:
      case HttpsFailureKind::headTimeout:
      case HttpsFailureKind::bodyTimeout:
        outcome.failure = TransferFailure::timeout;
        break;
      case HttpsFailureKind::bodyTooLong:
        // Announced or read past the target's limit: cut at its first byte beyond.
        outcome.failure = TransferFailure::error;
        outcome.bytes = static_cast<int64_t>(request.maxBodyBytes) + 1;
        outcome.message = "longer than " + std::to_string(target.maxBodyBytes) + " bytes";
        break;
      case HttpsFailureKind::transport:
        outcome.failure = TransferFailure::error;
        outcome.message = failure.what();
        break;
    }
  }
  co_return outcome;
}

}  // namespace karvo
