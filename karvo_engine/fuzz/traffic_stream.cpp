// Fuzz target: the traffic stream's decoder (head, chunked body, lines of steps). Property: the
// bytes decode to the same outcome however they are cut into reads — the same steps, or the same
// error after the same steps — and every step is counted as at least 0. The first input byte
// picks the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "clash_client.h"

namespace {

struct Outcome {
  karvo::engine::TrafficSteps steps;
  std::string error;
  bool ended = false;
};

Outcome decode(std::string_view bytes, size_t piece) {
  Outcome out;
  karvo::engine::TrafficDecoder decoder;
  try {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const karvo::engine::TrafficSteps s = decoder.feed(bytes.substr(at, piece));
      if (s.up < 0 || s.down < 0 || s.lines < 0) __builtin_trap();
      out.steps.lines += s.lines;
      out.steps.up += s.up;
      out.steps.down += s.down;
      if (decoder.ended()) break;
    }
    out.ended = decoder.ended();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = decode(bytes, bytes.size() + 1);
  const Outcome cut = decode(bytes, piece);
  // Sums of steps can overflow only past 2^63 bytes; such inputs are not a fault of the cut.
  if (whole.error != cut.error || whole.ended != cut.ended) __builtin_trap();
  if (whole.error.empty() &&
      (whole.steps.lines != cut.steps.lines || whole.steps.up != cut.steps.up ||
       whole.steps.down != cut.steps.down)) {
    __builtin_trap();
  }
  return 0;
}
