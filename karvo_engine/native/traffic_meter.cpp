// The traffic statistics of one running core.
#include "traffic_meter.h"

#include <algorithm>

namespace karvo::engine {

bool TrafficMeter::begin() {
  opened_ = false;
  // Dropped first, so a failed open leaves no stream and the next read() goes straight to
  // _restart().
  stream_.reset();
  try {
    stream_ = std::make_unique<TrafficStream>(client_);
  } catch (const std::exception&) {
    totals_ = {};
    return false;
  }
  opened_ = true;
  totals_ = stream_->baseline();
  return true;
}

std::optional<TrafficReading> TrafficMeter::read() {
  opened_ = false;
  if (stream_) {
    try {
      const TrafficStream::Steps steps = stream_->read();
      if (steps.lines == 0) return std::nullopt;
      totals_.up += steps.up;
      totals_.down += steps.down;
      return TrafficReading{steps.up, steps.down, totals_.up, totals_.down};
    } catch (const std::exception&) {
      stream_.reset();  // replaced below; what it lost is in the new baseline
    }
  }
  return _restart();
}

TrafficReading TrafficMeter::_restart() {
  // If this throws, totals_ keeps its old value, so a later read() tries again and its step still
  // covers the whole gap.
  stream_ = std::make_unique<TrafficStream>(client_);
  opened_ = true;
  const ClashTotals now = stream_->baseline();
  // With totals_.up at 500, a baseline of 800 gives a step of 300, while a baseline of 120 gives 0
  // instead of -380.
  const TrafficReading reading{std::max<int64_t>(now.up - totals_.up, 0),
                               std::max<int64_t>(now.down - totals_.down, 0), now.up, now.down};
  totals_ = now;
  return reading;
}

}  // namespace karvo::engine
