// The binary codec of the channels. A value is a type byte followed by its content:
//   0 null, 1 true, 2 false, 3 int32, 4 int64 (little-endian), 6 float64 (aligned to 8 bytes from
//   the start of the message), 7 UTF-8 string, 12 list, 13 map (string keys).
// Sizes: below 254 one byte; up to 0xFFFF the byte 254 and two bytes; above, 255 and four bytes.
// An integer that fits 32 bits is written as int32, a larger one as int64; both decode to the
// native 64-bit integer. Method calls are the method name then the arguments; answers are
// envelopes: 0 + result, or 1 + code + message + details. An empty answer means "not implemented".
#pragma once

#include <QByteArray>
#include <stdexcept>
#include <string>
#include <variant>

#include "value.h"

namespace karvo::toolkit {

// A message that does not decode. Messages only travel inside one process, so this always means
// a programming error on one side of a channel.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MethodCall {
  std::string method;
  Value arguments;
};

struct MethodError {
  std::string code;
  std::string message;
  Value details;
  friend bool operator==(const MethodError&, const MethodError&) = default;
};

// The "not implemented" answer: the other side has no handler for the channel or the method.
struct NotImplemented {
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};

// One answer to a method call: a result value, an error, or "not implemented".
using MethodResult = std::variant<Value, MethodError, NotImplemented>;

namespace StandardCodec {

// Nested lists and maps deeper than this are refused when decoding.
inline constexpr int kMaxDepth = 128;

[[nodiscard]] QByteArray encode(const Value& value);
// Throws CodecError when the bytes are not exactly one well-formed value.
[[nodiscard]] Value decode(const QByteArray& bytes);

[[nodiscard]] QByteArray encodeMethodCall(const MethodCall& call);
[[nodiscard]] MethodCall decodeMethodCall(const QByteArray& bytes);

[[nodiscard]] QByteArray encodeSuccessEnvelope(const Value& result);
[[nodiscard]] QByteArray encodeErrorEnvelope(const MethodError& error);
// An empty answer decodes as NotImplemented.
[[nodiscard]] MethodResult decodeEnvelope(const QByteArray& bytes);

}  // namespace StandardCodec

}  // namespace karvo::toolkit
