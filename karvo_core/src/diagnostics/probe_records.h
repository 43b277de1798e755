// What the health probes answer: the exits verdict, the path health report and the outcome of
// one bounded transfer, with their text forms (they go into journal lines and diagnostic reports,
// so they stay English).
#pragma once

#include <QUrl>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvo {

// alive: an exit answered. allDead: none did while the direct route did (or there is no direct
// route to compare with). unreachable: neither did. unknown: the core could not be asked.
enum class ExitsVerdict { alive, allDead, unreachable, unknown };
enum class PathHealth { healthy, degraded, unreachable, unknown };
enum class TransferFailure { timeout, status, error, partial };

[[nodiscard]] std::string_view exitsVerdictName(ExitsVerdict verdict);
[[nodiscard]] std::string_view pathHealthName(PathHealth health);
[[nodiscard]] std::string_view transferFailureName(TransferFailure failure);

struct ExitsInspection {
  ExitsVerdict verdict = ExitsVerdict::unknown;
  std::optional<std::string> via;  // the leaf exit the tag is routed through
  friend bool operator==(const ExitsInspection&, const ExitsInspection&) = default;
};

struct HealthTarget {
  QUrl url;
  int expectedStatus = 204;
  int64_t maxBodyBytes = 0;
  friend bool operator==(const HealthTarget&, const HealthTarget&) = default;
};

struct TransferOutcome {
  HealthTarget target;
  std::optional<TransferFailure> failure;  // none: success
  std::optional<int> statusCode;
  int64_t bytes = 0;
  std::optional<std::string> message;

  // "HOST: ok 204 0B", "HOST: status 200 0B", "HOST: error 1B (longer than 0 bytes)".
  [[nodiscard]] std::string toString() const;
};

struct PathHealthReport {
  PathHealth health = PathHealth::unknown;
  ExitsVerdict exits = ExitsVerdict::unknown;
  std::vector<TransferOutcome> transfers;  // in target order; empty when none were made
  std::optional<std::string> via;

  // "healthy (exits alive via de-1; HOST: ok 204 0B, HOST: ok 204 0B)".
  [[nodiscard]] std::string toString() const;
};

}  // namespace karvo
