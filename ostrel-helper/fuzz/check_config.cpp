// libFuzzer target: the configuration policy over arbitrary bytes. It must decide every input
// without a crash, and every refusal must carry the policy's prefix.
#include "policy/check_config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  ostrel::MaybeError e = ostrel::checkConfig(content);
  if (e && e->message().rfind("config rejected: ", 0) != 0) __builtin_trap();
  return 0;
}
