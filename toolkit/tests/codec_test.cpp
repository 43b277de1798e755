// Codec round trips, wire widths and refusals of malformed messages.
#include <gtest/gtest.h>

#include <limits>

#include "standard_codec.h"

namespace karvo::toolkit {
namespace {

// Checks the codec from both directions: values are encoded and decoded back to an equal value,
// and hand-written byte sequences pin the exact wire form and the error text for bad input. This
// helper builds those sequences; it takes ints because 0xff in a list of char would be a narrowing
// error where char is signed, and the cast keeps the low eight bits. The tests share no state and
// call StandardCodec directly.
QByteArray bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int v : b) out.append(static_cast<char>(v));
  return out;
}

TEST(StandardCodec, RoundTripsEveryType) {
  const std::string longString(70000, 'x');  // needs the four-byte size form
  const List nested{Value(List{}), Value(Map{}), Value(List{Value(Map{{"a", Value(List{1, 2})}})})};
  // Values sit on both sides of each change of form: the 32-bit integer limits and one step beyond
  // them, and strings of 253, 254, 65535 and 70000 bytes for the size prefix. A NaN would not fit
  // here, as it is unequal to itself and the comparison would fail.
  const std::vector<Value> cases = {
      Value(),
      Value(true),
      Value(false),
      Value(0),
      Value(int64_t{2147483647}),
      Value(int64_t{2147483648}),
      Value(int64_t{-2147483648LL}),
      Value(int64_t{-2147483649LL}),
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(0.0),
      Value(-1.5e300),
      Value(std::numeric_limits<double>::infinity()),
      Value(""),
      Value("Привет, мир — ✓ 😀"),
      Value(std::string(253, 'a')),
      Value(std::string(254, 'a')),
      Value(std::string(65535, 'b')),
      Value(longString),
      Value(List{}),
      Value(Map{}),
      Value(nested),
      Value(Map{{"state", "connected"}, {"since", int64_t{1765765765123}}, {"ключ", nullptr}}),
      Value(List{Value(1), Value(2.5), Value("three"), Value(true), Value()}),
  };
  for (const Value& v : cases) {
    // Cut to 80 characters so that a failure on the 70000-byte string does not flood the log.
    SCOPED_TRACE(toDebugString(v).substr(0, 80));
    EXPECT_EQ(StandardCodec::decode(StandardCodec::encode(v)), v);
  }
}

TEST(StandardCodec, IntegersTravelAtTheNarrowestWidth) {
  struct Case {
    int64_t value;
    QByteArray wire;
  };
  // Type byte 3 is followed by four bytes and 4 by eight, lowest byte first. 2147483647 still fits
  // the short form, while 2147483648 takes the long one: 00 00 00 80, then four zero bytes.
  const Case cases[] = {
      {2147483647, bytes({3, 0xff, 0xff, 0xff, 0x7f})},
      {-2147483648LL, bytes({3, 0x00, 0x00, 0x00, 0x80})},
      {2147483648LL, bytes({4, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0})},
      {-2147483649LL, bytes({4, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff})},
      {std::numeric_limits<int64_t>::max(),
       bytes({4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(StandardCodec::encode(Value(c.value)), c.wire);
    Value back = StandardCodec::decode(c.wire);
    // The narrow form must also come back as an integer; asInt() would throw on another type,
    // hence the ASSERT.
    ASSERT_TRUE(back.isInt());
    EXPECT_EQ(back.asInt(), c.value);
  }
}

TEST(StandardCodec, WireFormOfContainersSizesAndDoubles) {
  // A double is aligned to eight bytes from the start of the message.
  EXPECT_EQ(StandardCodec::encode(Value(List{Value(1.0)})),
            bytes({12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  EXPECT_EQ(StandardCodec::encode(Value(Map{{"a", Value(true)}})), bytes({13, 1, 7, 1, 'a', 1}));
  QByteArray s254 = StandardCodec::encode(Value(std::string(254, 'z')));
  // 254 no longer fits the one-byte size, so a marker byte of 254 comes first, followed by the
  // size in two bytes: 254, 0.
  EXPECT_EQ(s254.left(4), bytes({7, 254, 254, 0}));
  QByteArray s70000 = StandardCodec::encode(Value(std::string(70000, 'z')));
  // Marker 255 announces a four-byte size: 70000 is 0x00011170, written lowest byte first as 70 11
  // 01 00.
  EXPECT_EQ(s70000.left(6), bytes({7, 255, 0x70, 0x11, 0x01, 0x00}));
}

TEST(StandardCodec, RefusesMalformedMessages) {
  QByteArray deep;
  // The bytes 12, 1 open a list with one element. The loop includes kMaxDepth itself, so it nests
  // one list more than that constant.
  for (int i = 0; i <= StandardCodec::kMaxDepth; ++i) deep.append(bytes({12, 1}));
  deep.append(bytes({0}));
  struct Case {
    const char* name;
    QByteArray wire;
    const char* error;
  };
  // Each message breaks one rule. For example, 7, 5, 'a', 'b' promises five bytes and has two, and
  // 0, 0 is a complete null with a byte left over. The bytes ed a0 80 would be U+D800, a
  // surrogate, which UTF-8 does not allow.
  const Case cases[] = {
      {"empty", QByteArray(), "message truncated"},
      {"short int32", bytes({3, 1, 2}), "message truncated"},
      {"string past end", bytes({7, 5, 'a', 'b'}), "message truncated"},
      {"size form past end", bytes({7, 254, 1}), "message truncated"},
      {"list past end", bytes({12, 2, 0}), "message truncated"},
      {"unknown type", bytes({9}), "unknown type byte"},
      {"trailing bytes", bytes({0, 0}), "trailing bytes after the message"},
      {"invalid UTF-8", bytes({7, 2, 0xc3, 0x28}), "string is not UTF-8"},
      {"lone surrogate", bytes({7, 3, 0xed, 0xa0, 0x80}), "string is not UTF-8"},
      {"non-string key", bytes({13, 1, 3, 1, 0, 0, 0, 0}), "map key is not a string"},
      {"too deep", deep, "nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)StandardCodec::decode(c.wire);
      // Reached only when decode returns normally, which is a failure for every case here.
      ADD_FAILURE() << "decoded";
    } catch (const CodecError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(StandardCodec, MethodCallsAndEnvelopes) {
  MethodCall call{"start", Value(Map{{"config", "{}"}, {"clashPort", 9090}})};
  MethodCall back = StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall(call));
  EXPECT_EQ(back.method, "start");
  EXPECT_EQ(back.arguments, call.arguments);
  // A lone integer is a valid value but not a method call, so decoding has to fail at this level.
  EXPECT_THROW((void)StandardCodec::decodeMethodCall(StandardCodec::encode(Value(5))), CodecError);

  EXPECT_EQ(StandardCodec::decodeEnvelope(StandardCodec::encodeSuccessEnvelope(Value("ok"))),
            MethodResult(Value("ok")));
  MethodError err{"start_failed", "timed out waiting for the clash api", {}};
  EXPECT_EQ(StandardCodec::decodeEnvelope(StandardCodec::encodeErrorEnvelope(err)),
            MethodResult(err));
  // An empty reply stands for "not implemented" and is not treated as a truncated message, unlike
  // the empty input to decode() above.
  EXPECT_EQ(StandardCodec::decodeEnvelope({}), MethodResult(NotImplemented{}));
  EXPECT_THROW((void)StandardCodec::decodeEnvelope(bytes({2, 0})), CodecError);
}

}  // namespace
}  // namespace karvo::toolkit
