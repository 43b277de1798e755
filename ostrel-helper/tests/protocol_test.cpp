// The socket protocol's decoder and answer writer: the lenient decoding rules and the escaping
// of answers.
#include "protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel {
namespace {

// A row that expects a refusal needs only its name, line and ok, because op and configPath are
// compared only for a decoded request. Rows are filled by position, so configPath can be given
// only after op.
struct DecodeCase {
  std::string name;
  std::string line;
  bool ok;
  // The default lets a row stop after ok. With ok true it still checks something: the null rows
  // expect a request whose op is empty.
  std::string op = {};
  std::string configPath = {};
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) {
  const DecodeCase& c = GetParam();
  std::optional<Request> r = decodeRequest(c.line);
  // ASSERT and not EXPECT, so a mismatch leaves the test at once. Past this line a decoded request
  // is also an expected one, and the comparisons below never run against the empty defaults of a
  // row that wanted a refusal.
  ASSERT_EQ(r.has_value(), c.ok) << c.line;
  if (r) {
    EXPECT_EQ(r->op, c.op);
    EXPECT_EQ(r->configPath, c.configPath);
  }
}

// Leniency covers names, not types or syntax. OP counts as op, and a later duplicate wins unless
// it is null, so status followed by null stays status. A number for op refuses the line, while an
// unknown member may hold any valid value; the malformed number 01 is refused even there. Literals
// are split after \xBF and \xff because the e or a that follows would be read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeTable,
    ::testing::Values(
        DecodeCase{"status", R"({"op":"status"})", true, "status"},
        DecodeCase{"null_is_empty_request", "null", true},
        DecodeCase{"null_with_space", " null ", true}, DecodeCase{"empty_line", "", false},
        DecodeCase{"blank_line", "  ", false}, DecodeCase{"array", R"([{"op":"status"}])", false},
        DecodeCase{"string", R"("status")", false}, DecodeCase{"number", "1", false},
        DecodeCase{"boolean", "true", false},
        DecodeCase{"trailing_text", R"({"op":"status"} x)", false},
        DecodeCase{"second_value", R"({"op":"status"}{})", false},
        DecodeCase{"unterminated", R"({"op":"status")", false},
        DecodeCase{"name_in_capitals", R"({"OP":"status"})", true, "status"},
        DecodeCase{"name_mixed_case", R"({"Config_Path":"/x","op":"start"})", true, "start", "/x"},
        DecodeCase{"name_long_s_folds",
                   "{\"\xC5\xBF"
                   "elected\":\"x\",\"op\":\"status\"}",
                   true, "status"},
        DecodeCase{"op_value_kept_as_written", R"({"op":"STATUS"})", true, "STATUS"},
        DecodeCase{"last_duplicate_wins", R"({"op":"status","op":"stop"})", true, "stop"},
        DecodeCase{"last_duplicate_any_case", R"({"op":"status","OP":"stop"})", true, "stop"},
        DecodeCase{"null_keeps_earlier", R"({"op":"status","op":null})", true, "status"},
        DecodeCase{"unknown_members_ignored", R"({"x":[1,{"y":null}],"op":"status","z":-1.5e3})",
                   true, "status"},
        DecodeCase{"envelope_any_value", R"({"op":"update","envelope":{"a":[1,"b"]}})", true,
                   "update"},
        DecodeCase{"path_accepted", R"({"op":"update","path":"/x"})", true, "update"},
        DecodeCase{"op_number", R"({"op":5})", false},
        DecodeCase{"op_object", R"({"op":{}})", false},
        DecodeCase{"config_path_array", R"({"op":"start","config_path":["/x"]})", false},
        DecodeCase{"selected_bool", R"({"op":"start","selected":true})", false},
        DecodeCase{"path_number", R"({"op":"update","path":1})", false},
        DecodeCase{"invalid_utf8_replaced",
                   "{\"op\":\"st\xff"
                   "atus\"}",
                   true,
                   "st\xEF\xBF\xBD"
                   "atus"},
        DecodeCase{"escapes_decoded", R"({"op":"st\u0061tus","config_path":"\/a\ud83d\ude00"})",
                   true, "status", "/a\xF0\x9F\x98\x80"},
        DecodeCase{"lone_surrogate_replaced", R"({"op":"\udc00"})", true, "\xEF\xBF\xBD"},
        DecodeCase{"control_character_in_string", "{\"op\":\"a\x01\"}", false},
        DecodeCase{"bad_escape", R"({"op":"\x41"})", false},
        DecodeCase{"bad_number_in_unknown", R"({"x":01,"op":"status"})", false},
        DecodeCase{"deep_unknown_value",
                   "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}", false}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The name matches in any case, as Block shows, but the value must be a string: true refuses the
// whole line instead of being converted or ignored.
TEST(Protocol, TheBlockIsAText) {
  std::optional<Request> r = decodeRequest(R"({"op":"stop","Block":"keep"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->block, "keep");
  EXPECT_FALSE(decodeRequest(R"({"op":"start","block":true})"));
}

// The value is kept as the bytes of the line, not written out again. The spaces inside, around the
// colon and after the comma, survive; those before the opening and after the closing brace are
// dropped.
TEST(Protocol, EnvelopeIsKeptVerbatim) {
  std::optional<Request> r = decodeRequest(R"({"envelope": {"a" : [1, 2]} ,"op":"update"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->envelope, R"({"a" : [1, 2]})");
}

// One Response is changed step by step, so each expected text adds to the one before. The members
// running, pid and error are written even when false, zero or empty, while build, blocking and
// controlPort appear once set.
TEST(Protocol, AnswerMembersInOrderAndBuildOnlyWhenSet) {
  Response status;
  status.ok = true;
  status.build = "2027";
  EXPECT_EQ(encodeResponse(status),
            R"({"ok":true,"running":false,"pid":0,"error":"","build":"2027"})");
  status.blocking = true;
  EXPECT_EQ(encodeResponse(status),
            R"({"ok":true,"running":false,"pid":0,"error":"","build":"2027","blocking":true})");
  status.running = true;
  status.controlPort = 41234;
  EXPECT_EQ(encodeResponse(status),
            R"({"ok":true,"running":true,"pid":0,"error":"","build":"2027","blocking":true,)"
            R"("controlPort":41234})");
  // A fresh object, so nothing set on status carries over: build is absent again, and ok keeps its
  // default of false.
  Response busy;
  busy.running = true;
  busy.pid = 4242;
  busy.error = "already running";
  EXPECT_EQ(encodeResponse(busy),
            R"({"ok":false,"running":true,"pid":4242,"error":"already running"})");
}

TEST(Protocol, AnswerEscaping) {
  Response r;
  r.error = "<a>&\"\\\n\t\x01\x7f \xE2\x80\xA8\xE2\x80\xA9\xff\xC3\xA4";
  EXPECT_EQ(encodeResponse(r),
            "{\"ok\":false,\"running\":false,\"pid\":0,\"error\":"
            "\"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\x7f \\u2028\\u2029\\ufffd\xC3\xA4\"}");
}

}  // namespace
}  // namespace ostrel
