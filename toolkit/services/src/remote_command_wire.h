// The command form of the single-instance socket (see single_instance.h): what a remote control
// such as karvoctl sends to the running application and what it gets back.
//
// A command is one line holding a JSON object, {"command": NAME, "args": {KEY: TEXT, ...}}; a link
// never starts with "{", so the link form of the socket is unchanged. The answer is one line
// holding {"ok": true, "result": VALUE} or {"ok": false, "error": {"code": C, "message": M}}.
// Both sides bound the sizes and the time: a command line is at most kMaxCommandBytes, an answer
// line at most kMaxAnswerBytes, and the running instance answers within kCommandTimeoutMs (a
// connect may wait for several starts of the tunnel) or gives the "timeout" error.
#pragma once

#include <QtGlobal>

namespace karvo::toolkit::services::remote {

inline constexpr char kCommandStart = '{';
inline constexpr qsizetype kMaxCommandBytes = 4 * 1024;
inline constexpr qsizetype kMaxAnswerBytes = 64 * 1024;
inline constexpr int kCommandTimeoutMs = 60 * 1000;

// Error codes the socket side gives itself; the application's own codes come through as they are.
inline constexpr char kBadRequest[] = "bad_request";
inline constexpr char kUnavailable[] = "unavailable";
inline constexpr char kTimeout[] = "timeout";

}  // namespace karvo::toolkit::services::remote
