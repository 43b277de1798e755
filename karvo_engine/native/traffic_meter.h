// The traffic statistics of one running core: bytes moved each second and the running totals,
// read from the core's traffic stream (clash_client.h) instead of its connection list, so that a
// second costs the same with one connection open or thousands.
//
// Totals continue across a stream that breaks: the new stream's baseline is a reading like any
// other, and the bytes moved while no stream ran arrive as that reading's step. A core that
// started again counts from zero; totals that go down give a step of 0 and become the new
// baseline, as they would between two readings of the totals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "clash_client.h"

namespace karvo::engine {

struct TrafficReading {
  int64_t up = 0;  // bytes since the previous reading
  int64_t down = 0;
  int64_t totalUp = 0;  // the core's running totals
  int64_t totalDown = 0;
};

class TrafficMeter {
 public:
  explicit TrafficMeter(ClashClient client) : client_(std::move(client)) {}

  // Opens the stream and takes its baseline as the starting totals. False when that failed: the
  // starting totals are then 0, and the first stream that opens reports everything so far.
  bool begin();
  // This second's reading; none while the next line has not arrived. A broken stream is
  // replaced at once. Throws when neither the stream nor a new one can be read.
  [[nodiscard]] std::optional<TrafficReading> read();
  // Whether the last begin() or read() opened a stream (its lines then come on a new rhythm).
  [[nodiscard]] bool opened() const { return opened_; }
  [[nodiscard]] ClashTotals totals() const { return totals_; }

 private:
  TrafficReading _restart();

  ClashClient client_;
  std::unique_ptr<TrafficStream> stream_;
  ClashTotals totals_;
  bool opened_ = false;
};

}  // namespace karvo::engine
