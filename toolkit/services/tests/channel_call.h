// Calls a method channel from the app end and waits for the answer, as the tests of the services
// do throughout.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <optional>
#include <string>

#include "method_channel.h"

namespace karvo::toolkit::services::testing {

inline constexpr int kWaitMs = 10000;

inline MethodResult callChannel(Messenger& messenger, const std::string& channel,
                                const std::string& method, const Value& arguments = {}) {
  std::optional<MethodResult> answer;
  MethodChannel(messenger.app(), channel).invokeMethod(method, arguments, [&](MethodResult r) {
    answer = std::move(r);
  });
  if (!QTest::qWaitFor([&] { return answer.has_value(); }, kWaitMs)) {
    ADD_FAILURE() << channel << " " << method << ": no answer";
    return MethodError{"test", "no answer", {}};
  }
  return std::move(*answer);
}

inline MethodResult success(Value v) {
  return MethodResult(std::move(v));
}
inline MethodResult failure(std::string code, std::string message) {
  return MethodResult(MethodError{std::move(code), std::move(message), {}});
}

// The error code of an answer, or "" when it is no error.
inline std::string errorCode(const MethodResult& r) {
  const auto* e = std::get_if<MethodError>(&r);
  return e ? e->code : std::string();
}

}  // namespace karvo::toolkit::services::testing

namespace karvo::toolkit {

// Readable values in test failures.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << toDebugString(v);
}
inline void PrintTo(const MethodError& e, std::ostream* os) {
  *os << "error(" << e.code << ", " << e.message << ")";
}

}  // namespace karvo::toolkit
