// Fuzz target: the helper daemon's answer line. Property: decoding any bytes either yields a
// reply or throws a std::exception (HelperError or the parser's error), nothing else.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "helper_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  try {
    const karvo::engine::HelperReply reply = karvo::engine::HelperClient::decode(line);
    // A reply's texts come from JSON strings, so they hold no more bytes than the line did.
    if (reply.error.size() > size || reply.build.size() > size) __builtin_trap();
  } catch (const std::exception&) {
    // Refused: the documented outcome for anything that is not a JSON object.
  }
  return 0;
}
