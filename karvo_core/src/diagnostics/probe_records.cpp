// Names and text forms of the probes' records.
#include "diagnostics/probe_records.h"

namespace karvo {

// Turns the enums into fixed words and builds one-line texts from them, the report's text
// embedding that of each outcome. The switches have no default, so a compiler that warns about
// unhandled enumerators can point at a new one, while the return after each switch covers values
// outside the enum.
std::string_view exitsVerdictName(ExitsVerdict verdict) {
  switch (verdict) {
    case ExitsVerdict::alive:
      return "alive";
    case ExitsVerdict::allDead:
      return "allDead";
    case ExitsVerdict::unreachable:
      return "unreachable";
    case ExitsVerdict::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view pathHealthName(PathHealth health) {
  switch (health) {
    case PathHealth::healthy:
      return "healthy";
    case PathHealth::degraded:
      return "degraded";
    case PathHealth::unreachable:
      return "unreachable";
    case PathHealth::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view transferFailureName(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::timeout:
      return "timeout";
    case TransferFailure::status:
      return "status";
    case TransferFailure::error:
      return "error";
    case TransferFailure::partial:
      return "partial";
  }
  return "error";
}

std::string TransferOutcome::toString() const {
  std::string text = target.url.host().toStdString() + ": ";
  text += failure ? std::string(transferFailureName(*failure)) : std::string("ok");
  // Absent parts leave no gap: a timeout without status, bytes or message reads "HOST: timeout
  // 0B".
  if (statusCode) text += " " + std::to_string(*statusCode);
  text += " " + std::to_string(bytes) + "B";
  if (message) text += " (" + *message + ")";
  return text;
}

std::string PathHealthReport::toString() const {
  std::string text =
      std::string(pathHealthName(health)) + " (exits " + std::string(exitsVerdictName(exits));
  if (via) text += " via " + *via;
  if (!transfers.empty()) {
    text += "; ";
    for (size_t i = 0; i < transfers.size(); ++i) {
      if (i > 0) text += ", ";
      text += transfers[i].toString();
    }
  }
  // Closes the parenthesis opened after the health name, so a default report reads "unknown (exits
  // unknown)".
  return text + ")";
}

}  // namespace karvo
