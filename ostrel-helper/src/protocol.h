// The daemon's socket protocol: one JSON request per line in, one compact JSON answer per line
// out. Decoding is lenient in the ways the desktop client relies on (member names in any case,
// unknown members ignored, invalid UTF-8 replaced); anything else malformed is a bad request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The daemon's build number, reported by "status" and the lowest client build admitted.
inline constexpr std::string_view helperBuild = "2027";

struct Request {
  std::string op;          // "status", "start", "stop" or "update"
  std::string configPath;  // start: the configuration file in the requesting user's home
  std::string selected;    // start: the user's location; only logged
  // start: "on" (or empty) sets up the block of traffic outside the tunnel, "off" runs without
  // it; stop: "drop" (or empty) takes it down, "keep" leaves it in place. Checked by dispatch.
  std::string block;
  std::string envelope;  // accepted verbatim (raw JSON text); nothing reads it
  std::string path;      // accepted; nothing reads it
};

struct Response {
  bool ok = false;
  bool running = false;
  int64_t pid = 0;
  std::string error;  // always written, empty when there is none
  std::string build;  // written only when non-empty (answers to "status")
  // Answers to "status": whether the block is in place, written after `build`.
  std::optional<bool> blocking;
  // Answers to "status" while a core runs: the control-API port of its configuration, written
  // last and only when not 0.
  int controlPort = 0;
};

// The request on one line (without its line end), or nothing for a bad request.
std::optional<Request> decodeRequest(std::string_view line);

// The answer as compact JSON, without the line feed. "<", ">" and "&", U+2028 and U+2029 are
// escaped; bytes that are not valid UTF-8 become U+FFFD.
std::string encodeResponse(const Response& response);

// A JSON string literal in the answer's escaping.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace ostrel
