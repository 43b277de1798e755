// Strict JSON decoding: the refusals, their kinds and the order in which they are decided.
#include "catalog/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace karvo {
namespace {

using test::refusalOf;

// Turns a decode into one comparable string: refusalOf runs the lambda and gives back "kind:
// message" or "accepted". The decoded value is dropped, so tests through this helper check the
// verdict alone. Only CatalogRefused is caught there; another exception type escapes and fails the
// test instead of passing for a refusal.
std::string decodeWith(const std::string& text, CatalogRefusal kind = CatalogRefusal::header) {
  return refusalOf([&] { (void)decodeStrictObject(text, kMaxSafeInteger, kind); });
}

// Builds balanced text with `levels` objects inside one another. For nested(2) the loop yields
// {"a":{"a": and the cut leaves {"a": before {} and one closing brace follow, giving {"a":{}}.
// `levels` must be at least 1, because with 0 the subtraction below would wrap around.
std::string nested(int levels, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += i == 0 ? "{\"a\":" : "{\"a\":";
  // Five is the length of the opener {"a": so exactly one whole level is taken off.
  text.resize(text.size() - 5);  // the innermost object holds `inner` instead of another level
  text += "{" + inner + "}";
  // Starts at 1 because the innermost object has already been closed, which leaves levels - 1
  // braces to add.
  for (int i = 1; i < levels; ++i) text += "}";
  return text;
}

struct Case {
  // Becomes the last part of the generated test name, so it must be unique within its
  // instantiation and hold only letters, digits and underscores.
  const char* name;
  // A std::string rather than a C string, so that a case can carry a NUL byte. Such cases pass an
  // explicit length, as in std::string("{}\0", 3), since a plain literal would end at the NUL.
  std::string text;
  std::string expected;  // "kind: message" with the caller's kind header, or "accepted"
};

// Holds no state; the instantiations below feed their tables through the one test body.
class StrictJsonCases : public ::testing::TestWithParam<Case> {};

// Compares the whole string, so a refusal for the wrong reason fails as well. Together the cases
// fix this order of checks: surrogate escapes, nesting depth, syntax, top-level shape, numbers,
// duplicate names. For example, {"a":1,"a":1.5} has two defects and is reported as a non-integer
// number, not as a duplicate key.
TEST_P(StrictJsonCases, DecidesAsExpected) {
  EXPECT_EQ(decodeWith(GetParam().text), GetParam().expected) << GetParam().text;
}

// The prefix is the kind that decodeWith passes by default, so these constants fit only calls that
// leave the kind at header.
const char* const kNotObject = "header: the document is not an object";
const char* const kInvalid = "header: the document is not valid JSON";
const char* const kDuplicate = "header: duplicate key in an object";
const char* const kDeep = "header: nested too deep";
const char* const kSurrogate = "header: an unpaired surrogate escape";
// The number refusals keep their own kind whatever the caller passes, which lets the payloadJson
// test further down reuse these two constants.
const char* const kNotInteger = "number: number is not an integer";
const char* const kOutside = "number: number is outside the safe range";

INSTANTIATE_TEST_SUITE_P(
    Boundaries, StrictJsonCases,
    ::testing::Values(
        Case{"emptyObject", "{}", "accepted"}, Case{"topArray", "[]", kNotObject},
        Case{"topString", "\"a\"", kNotObject}, Case{"topNumber", "1", kNotObject},
        Case{"topNull", "null", kNotObject}, Case{"topTrue", "true", kNotObject},
        Case{"duplicate", R"({"a":1,"a":2})", kDuplicate},
        Case{"sameNameNested", R"({"a":1,"b":{"a":2}})", "accepted"},
        Case{"sameNameInListItems", R"({"l":[{"a":1},{"a":2}]})", "accepted"},
        Case{"duplicateAfterEmptyObject", R"({"a":{},"a":1})", kDuplicate},
        Case{"braceInsideString", R"({"a":"{","a":1})", kDuplicate},
        Case{"escapedName", R"({"a":1,"\u0061":2})", kDuplicate},
        Case{"duplicateAfterNestedList", R"({"a":[{"b":1}],"c":[],"a":0})", kDuplicate},
        Case{"duplicateInLargeObject",
             [] {
               std::string t = "{";
               // Writes k0 to k39, each with a comma after it, so the text needs one more member
               // before the brace.
               for (int i = 0; i < 40; ++i) t += "\"k" + std::to_string(i) + "\":0,";
               // k17 repeats a name from the middle, neither the first nor the latest one, so
               // comparing neighbours would not find it.
               return t + "\"k17\":1}";
             }(),
             kDuplicate},
        Case{"largeObjectDistinct",
             [] {
               std::string t = "{";
               for (int i = 0; i < 40; ++i) t += "\"k" + std::to_string(i) + "\":0,";
               // k40 is the first name the loop did not write, so this object differs from the
               // refused one above in its last name alone.
               return t + "\"k40\":1}";
             }(),
             "accepted"},
        // A nested object large enough to move the names gathered so far before the outer
        // object's repeated name comes.
        Case{"duplicateInLargeObjectAfterLargeNestedObject",
             [] {
               std::string t = "{";
               for (int i = 0; i < 20; ++i) t += "\"k" + std::to_string(i) + "\":0,";
               t += "\"inner\":{";
               // Adds n0 to n299; with "last" the inner object has 301 distinct names, none of
               // which clashes with an outer one.
               for (int i = 0; i < 300; ++i) t += "\"n" + std::to_string(i) + "\":0,";
               // The first brace closes the inner object, so k3 belongs to the outer one again and
               // repeats a name written before the nesting began.
               return t + "\"last\":0},\"k3\":1}";
             }(),
             kDuplicate},
        Case{"depth32", nested(32), "accepted"},
        Case{"depth32WithList", nested(31, "\"l\":[]"), "accepted"},
        Case{"depth33", nested(33), kDeep}, Case{"depth33Invalid", nested(33) + ",", kDeep},
        Case{"depthBracketsInString", "{\"a\":\"" + std::string(40, '[') + "\"}", "accepted"},
        Case{"maxSafe", R"({"n":9007199254740991})", "accepted"},
        Case{"minSafe", R"({"n":-9007199254740991})", "accepted"},
        Case{"pastMaxSafe", R"({"n":9007199254740992})", kOutside},
        Case{"pastMinSafe", R"({"n":-9007199254740992})", kOutside},
        Case{"unsignedRange", R"({"n":18446744073709551615})", kOutside},
        Case{"wholeFraction", R"({"n":1.0})", kNotInteger},
        Case{"wholeExponent", R"({"n":1e2})", kNotInteger},
        Case{"numberInList", R"({"l":[1,2,0.5]})", kNotInteger},
        Case{"pairedSurrogates", R"({"s":"\ud83d\ude00"})", "accepted"},
        Case{"loneHigh", R"({"s":"\ud83d"})", kSurrogate},
        Case{"loneLow", R"({"s":"\ude00"})", kSurrogate},
        Case{"twoHighs", R"({"s":"\ud83d\ud83d"})", kSurrogate},
        Case{"highThenLetter", R"({"s":"\ud83dx"})", kSurrogate},
        Case{"highThenNonSurrogateEscape", R"({"s":"\ud83d\u0041"})", kSurrogate},
        Case{"highAtEnd", R"({"s":"\ud83d)", kSurrogate},
        Case{"escapedBackslashThenU", R"({"s":"\\ud83d"})", "accepted"},
        Case{"surrogateInKey", R"({"\udfaa":0})", kSurrogate},
        Case{"byteOrderMark", "\xEF\xBB\xBF{}", kInvalid}, Case{"empty", "", kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// When several defects meet, the earliest step decides.
INSTANTIATE_TEST_SUITE_P(
    EarliestCheckWins, StrictJsonCases,
    ::testing::Values(Case{"surrogateBeforeDepth", nested(40, R"("s":"\ud800")"), kSurrogate},
                      Case{"surrogateBeforeSyntax", R"({"s":"\ud800")", kSurrogate},
                      Case{"depthBeforeSyntax", nested(33) + "}}}", kDeep},
                      Case{"syntaxBeforeShape", "[1.5,", kInvalid},
                      Case{"syntaxBeforeNumbers", R"({"a":1.5,)", kInvalid},
                      Case{"shapeBeforeNumbers", "[1.5]", kNotObject},
                      Case{"numbersBeforeDuplicates", R"({"a":1,"a":1.5})", kNotInteger},
                      Case{"firstNumberDefectInDocumentOrder1", R"({"a":9007199254740992,"b":1.5})",
                           kOutside},
                      Case{"firstNumberDefectInDocumentOrder2",
                           R"({"a":[1.5],"b":9007199254740992})", kNotInteger}),
    [](const auto& info) { return std::string(info.param.name); });

// Documents in the manner of JSONTestSuite: y_ valid JSON, n_ invalid JSON, i_ left to the
// implementation by RFC 8259. Each is wrapped as the value of a member where the original is an
// array, since only objects decode; the expected outcome follows this decoder's rules.
INSTANTIATE_TEST_SUITE_P(
    JsonConformance, StrictJsonCases,
    ::testing::Values(
        Case{"y_object_basic", R"({"asd":"sdf"})", "accepted"},
        Case{"y_object_escaped_null_in_key", R"({"foo\u0000bar": 42})", "accepted"},
        Case{
            "y_object_long_strings",
            R"({"x":[{"id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}], "id": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
            "accepted"},
        Case{"y_structure_whitespace", " \t\r\n{ \"a\" :\t[ 1 ,\n2 ]\r}\n ", "accepted"},
        Case{"y_string_utf8", "{\"a\":\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"}", "accepted"},
        Case{"y_string_surrogates_mixed_case", R"({"a":"\uD834\uDd1e"})", "accepted"},
        Case{"y_string_escaped_control", R"({"a":"\u0012\n\/\b\f\r\t\""})", "accepted"},
        Case{"y_string_nonchar", R"({"a":"\uFFFF\uDBFF\uDFFF"})", "accepted"},
        Case{"y_number_negative_zero", R"({"a":-0})", "accepted"},
        Case{"y_literals", R"({"a":[true,false,null]})", "accepted"},
        Case{"y_number_int_with_exp", R"({"a":20e1})", kNotInteger},
        Case{"y_number_real_neg_exp", R"({"a":1e-2})", kNotInteger},
        Case{"y_object_duplicated_key", R"({"a":"b","a":"c"})", kDuplicate},
        Case{"n_object_trailing_comma", R"({"id":0,})", kInvalid},
        Case{"n_array_trailing_comma", R"({"a":[1,]})", kInvalid},
        Case{"n_structure_comment", R"({"a":1/**/})", kInvalid},
        Case{"n_object_single_quote", "{'a':1}", kInvalid},
        Case{"n_number_leading_zero", R"({"a":012})", kInvalid},
        Case{"n_number_plus", R"({"a":+1})", kInvalid},
        Case{"n_number_hex", R"({"a":0x1})", kInvalid},
        Case{"n_number_nan", R"({"a":NaN})", kInvalid},
        Case{"n_number_infinity", R"({"a":-Infinity})", kInvalid},
        Case{"n_number_dot_only", R"({"a":1.})", kInvalid},
        Case{"n_number_bare_exponent", R"({"a":1e})", kInvalid},
        Case{"n_string_unescaped_tab", "{\"a\":\"\t\"}", kInvalid},
        Case{"n_string_invalid_escape", R"({"a":"\x"})", kInvalid},
        Case{"n_string_incomplete_escape", R"({"a":"\u00"})", kInvalid},
        Case{"n_string_1_surrogate_then_escape", R"({"a":"\uD800\"})", kSurrogate},
        Case{"n_string_incomplete_surrogate", R"({"a":"\uD834\uDd"})", kSurrogate},
        Case{"n_structure_whitespace_formfeed", "{\"a\":1}\f", kInvalid},
        Case{"n_structure_whitespace_nbsp", "{\"a\":1}\xC2\xA0", kInvalid},
        Case{"n_object_missing_colon", R"({"a" 1})", kInvalid},
        Case{"n_object_non_string_key", "{1:1}", kInvalid},
        Case{"n_structure_unclosed", R"({"a":1)", kInvalid},
        Case{"n_structure_double_object", "{}{}", kInvalid},
        Case{"n_structure_extra_close", R"({"a":1}})", kInvalid},
        Case{"n_structure_null_byte_after", std::string("{}\0", 3), kInvalid},
        Case{"n_structure_null_byte_then_text", std::string("{\"a\":1}\0{\"a\":2}", 15), kInvalid},
        Case{"n_string_raw_null", std::string("{\"a\":\"\0\"}", 9), kInvalid},
        Case{"n_string_invalid_utf8", "{\"a\":\"\xFF\"}", kInvalid},
        Case{"n_string_overlong_utf8", "{\"a\":\"\xC0\xAF\"}", kInvalid},
        Case{"i_number_huge_exp", R"({"a":1e999999})", kNotInteger},
        Case{"i_number_huge_exp_then_invalid", R"({"a":1e999999,})", kInvalid},
        Case{"i_number_huge_exp_then_duplicate", R"({"a":1e999999,"a":0})", kNotInteger},
        Case{"i_number_huge_exp_after_unsafe", R"({"a":9007199254740992,"b":-1E400})", kOutside},
        Case{"i_number_double_huge_neg_exp", R"({"a":123.456e-789})", kNotInteger},
        Case{"i_number_too_big_pos_int", R"({"a":100000000000000000000})", kNotInteger},
        Case{"i_number_very_big_negative_int",
             R"({"a":-237462374673276894279832749832423479823246327846})", kNotInteger},
        Case{"i_number_400_digits", "{\"a\":" + std::string(400, '9') + "}", kNotInteger},
        Case{"i_object_key_lone_2nd_surrogate", R"({"\uDFAA":0})", kSurrogate},
        Case{"i_structure_UTF8_BOM_empty_object", "\xEF\xBB\xBF{}", kInvalid},
        Case{"i_structure_500_nested_arrays",
             "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}", kDeep}),
    [](const auto& info) { return std::string(info.param.name); });

// Shape and depth refusals take the kind passed in, while the two number refusals still begin with
// "number:".
TEST(StrictJson, RefusalsCarryTheCallersKindExceptNumbers) {
  EXPECT_EQ(decodeWith("[]", CatalogRefusal::payloadJson),
            "payloadJson: the document is not an object");
  EXPECT_EQ(decodeWith(nested(33), CatalogRefusal::payloadJson), "payloadJson: nested too deep");
  EXPECT_EQ(decodeWith(R"({"a":1.5})", CatalogRefusal::payloadJson), kNotInteger);
  EXPECT_EQ(decodeWith(R"({"a":9007199254740992})", CatalogRefusal::payloadJson), kOutside);
}

// The bound is inclusive and applies to both signs: with 100, the value 100 passes and -101 is
// refused.
TEST(StrictJson, SafeRangeIsTheCallersBound) {
  EXPECT_EQ(
      refusalOf([] { (void)decodeStrictObject(R"({"a":100})", 100, CatalogRefusal::header); }),
      "accepted");
  EXPECT_EQ(
      refusalOf([] { (void)decodeStrictObject(R"({"a":-101})", 100, CatalogRefusal::header); }),
      kOutside);
}

// The names are deliberately out of alphabetical order: a container that sorts its keys would give
// a, m, z and fail here.
TEST(StrictJson, KeepsDocumentOrderAndValues) {
  const auto doc = decodeStrictObject(
      R"({"z":1,"a":{"y":[true,null,"\u00e9\ud83d\ude00"],"b":-9007199254740991},"m":""})",
      kMaxSafeInteger, CatalogRefusal::payloadJson);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(
      doc.dump(),
      "{\"z\":1,\"a\":{\"y\":[true,null,\"\xC3\xA9\xF0\x9F\x98\x80\"],\"b\":-9007199254740991},"
      "\"m\":\"\"}");
  EXPECT_TRUE(doc["z"].is_number_integer());
}

TEST(StrictJson, LargeNestedDocumentDecodesToTheSameTree) {
  // Long and short names, wide and deep containers, lists of objects: the decoded tree must be
  // the one the text describes, member order included.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // The server count i % 7 runs from 0 to 6, so locations with an empty list are covered too. In
  // total the document holds 174 servers with 20 tags each.
  for (int i = 0; i < 60; ++i) {
    // nlohmann reads a braced list of pairs that start with a string as an object. The explicit
    // array() makes "servers" an empty list even when no server is added.
    nlohmann::ordered_json location = {{"name", "Location " + std::to_string(i)},
                                       {"a-rather-long-member-name-" + std::to_string(i), i},
                                       {"servers", nlohmann::ordered_json::array()}};
    for (int j = 0; j < i % 7; ++j) {
      // Here {443, 8443 + j} stays a list, because its first element is not a string.
      location["servers"].push_back({{"host", "s" + std::to_string(j) + ".example.net"},
                                     {"ports", {443, 8443 + j}},
                                     {"tags", nlohmann::ordered_json::object()}});
      // back() is the server just appended; indexing its "tags" object with a new name inserts the
      // member.
      for (int k = 0; k < 20; ++k) location["servers"].back()["tags"]["t" + std::to_string(k)] = k;
    }
    doc["z" + std::to_string(i)] = location;
  }
  const std::string text = doc.dump();
  // dump() writes members in stored order, so equal text means equal order, names and values at
  // each depth.
  EXPECT_EQ(decodeStrictObject(text, kMaxSafeInteger, CatalogRefusal::payloadJson).dump(), text);
}

// Calls the scan directly on text that is not JSON, to show that it judges surrogate escapes and
// leaves other malformed escapes alone.
TEST(StrictJson, SurrogateScanAloneAcceptsAndRefuses) {
  EXPECT_NO_THROW(rejectLoneSurrogates(R"(\ud83d\ude00 \u12)", CatalogRefusal::header));
  // The double backslash is an escaped backslash, so the udc00 after it is plain text and not an
  // escape.
  EXPECT_NO_THROW(rejectLoneSurrogates(R"(\uZZZZ\\udc00)", CatalogRefusal::header));
  EXPECT_EQ(refusalOf([] { rejectLoneSurrogates(R"(\uZZ\udc00)", CatalogRefusal::signature); }),
            "signature: an unpaired surrogate escape");
}

}  // namespace
}  // namespace karvo
