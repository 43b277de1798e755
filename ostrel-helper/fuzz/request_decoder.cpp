// libFuzzer target: the daemon's request decoder and answer writer. Every input must decode or be
// refused without a crash, and every decoded text must come back out as valid JSON string text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/json_tokens.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<ostrel::Request> request = ostrel::decodeRequest(line);
  ostrel::Response response;
  response.error =
      request ? request->op + request->configPath + request->selected : std::string(line);
  std::string out = ostrel::encodeResponse(response);
  // The answer must itself be one well-formed JSON value.
  ostrel::json::Tokenizer tok(out);
  int depth = 0;
  while (true) {
    ostrel::json::Token t = tok.next();
    if (t == ostrel::json::Token::Error) __builtin_trap();
    if (t == ostrel::json::Token::End) break;
    if (t == ostrel::json::Token::BeginObject) ++depth;
    if (t == ostrel::json::Token::EndObject) --depth;
  }
  if (depth != 0 || out.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
