// Preferences: every type comes back with its type after the file is read again, keys and values
// are checked, and a file that cannot be written is reported.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

#include "channel_call.h"
#include "preferences_plugin.h"

namespace karvo::toolkit::services {
namespace {

using testing::callChannel;

// Builds the arguments for the setter calls. It checks nothing, so the tests can also pass empty
// keys and values of the wrong type through it.
Map set(const std::string& key, Value value) {
  return Map{{"key", key}, {"value", value}};
}

class PreferencesTest : public ::testing::Test {
 protected:
  // A fresh plugin over the same file, as at the next start of the application.
  void reopen() {
    // The assignment destroys the previous registry before the new plugin is added. The new plugin
    // is given only the path, so values from before reach it through the file.
    registry = std::make_unique<PluginRegistry>(messenger);
    registry->add(std::make_unique<PreferencesPlugin>(file));
  }
  MethodResult call(const std::string& method, const Value& args = {}) {
    return callChannel(messenger, kPreferencesChannel, method, args);
  }

  QTemporaryDir tmp;
  // Its initializer uses tmp, so tmp must stay declared above it. The prefs folder is not created
  // here: tests that do not make it themselves start with neither folder nor file.
  QString file = tmp.filePath("prefs/preferences.ini");
  Messenger messenger;
  std::unique_ptr<PluginRegistry> registry;
};

TEST_F(PreferencesTest, ValuesKeepTheirTypesAcrossARestart) {
  reopen();
  EXPECT_EQ(call("getAll"), testing::success(Map{}));
  // The entries are chosen to be easily confused once stored as text: "42" must stay a string, 2.0
  // must stay a double, and an empty list must differ from an empty string. The big int,
  // 1099511627776, does not fit in 32 bits.
  const Map values{
      {"karvo.prefs.v1", R"({"language":"ru","favorites":["a","b"]})"},
      {"key with = ; \" [x] #", " leading space, ünïcode, trailing \\ "},
      {"empty", ""},
      {"number-like text", "42"},
      {"int", int64_t{7}},
      {"big int", int64_t{1} << 40},
      {"negative", int64_t{-3}},
      {"double", 0.1},
      {"whole double", 2.0},
      {"tiny", std::numeric_limits<double>::denorm_min()},
      {"yes", true},
      {"no", false},
      {"list", List{"x", "", "y,z"}},
      {"empty list", List{}},
  };
  for (const auto& [key, value] : values) {
    // Picks the setter from the type the value holds. Whatever is not a string, int, double or
    // bool goes to setStringList, so a new kind of value in the table needs its own branch.
    const char* method = value.isString()   ? "setString"
                         : value.isInt()    ? "setInt"
                         : value.isDouble() ? "setDouble"
                         : value.isBool()   ? "setBool"
                                            : "setStringList";
    ASSERT_EQ(call(method, set(key, value)), testing::success({})) << key;
  }
  EXPECT_EQ(call("getAll"), testing::success(values));

  reopen();
  EXPECT_EQ(call("getAll"), testing::success(values));

  // A later set replaces the value and its type; remove and clear are written too.
  ASSERT_EQ(call("setString", set("int", "seven")), testing::success({}));
  ASSERT_EQ(call("remove", Map{{"key", "list"}}), testing::success({}));
  // Removing a key that does not exist counts as success.
  ASSERT_EQ(call("remove", Map{{"key", "never-there"}}), testing::success({}));
  reopen();
  const MethodResult all = call("getAll");
  ASSERT_TRUE(std::holds_alternative<Value>(all));
  EXPECT_EQ(*std::get<Value>(all).find("int"), Value("seven"));
  // find() gives a null pointer for a missing key, which shows that the removal reached the file.
  EXPECT_EQ(std::get<Value>(all).find("list"), nullptr);

  ASSERT_EQ(call("clear"), testing::success({}));
  reopen();
  EXPECT_EQ(call("getAll"), testing::success(Map{}));
}

// NaN compares unequal even to itself, so it could not be part of the whole-map comparison used
// for the other values and is checked with isnan instead.
TEST_F(PreferencesTest, SpecialDoublesSurvive) {
  reopen();
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_EQ(call("setDouble", set("inf", inf)), testing::success({}));
  ASSERT_EQ(call("setDouble", set("-inf", -inf)), testing::success({}));
  ASSERT_EQ(call("setDouble", set("nan", std::nan(""))), testing::success({}));
  reopen();
  const MethodResult all = call("getAll");
  ASSERT_TRUE(std::holds_alternative<Value>(all));
  const Value& v = std::get<Value>(all);
  EXPECT_EQ(v.find("inf")->asDouble(), inf);
  EXPECT_EQ(v.find("-inf")->asDouble(), -inf);
  EXPECT_TRUE(std::isnan(v.find("nan")->asDouble()));
}

TEST_F(PreferencesTest, RefusesBadKeysAndValuesOfTheWrongType) {
  reopen();
  // No conversion between numbers is made: 1.5 is refused by setInt and the integer 1 by
  // setDouble. A missing value gets the same message as one of the wrong type, and one bad element
  // refuses a whole list.
  struct Case {
    std::string method;
    Value args;
    std::string message;
  } cases[] = {
      {"setInt", Map{{"value", 1}}, "setInt: a key is required"},
      {"setInt", set("", 1), "setInt: a key is required"},
      {"setInt", set(std::string(kMaxPreferenceKeyBytes + 1, 'k'), 1),
       "setInt: the key is too long"},
      {"setInt", set("a/b", 1), "setInt: the key contains a character that is not allowed"},
      {"setInt", set("a\\b", 1), "setInt: the key contains a character that is not allowed"},
      {"remove", Map{{"key", "a\tb"}}, "remove: the key contains a character that is not allowed"},
      {"setInt", set("k", 1.5), "setInt: the value has the wrong type"},
      {"setInt", Map{{"key", "k"}}, "setInt: the value has the wrong type"},
      {"setDouble", set("k", 1), "setDouble: the value has the wrong type"},
      {"setBool", set("k", "true"), "setBool: the value has the wrong type"},
      {"setString", set("k", Value()), "setString: the value has the wrong type"},
      {"setStringList", set("k", List{"a", 1}), "setStringList: the value has the wrong type"},
      {"setStringList", set("k", "a"), "setStringList: the value has the wrong type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.method, c.args), testing::failure("bad_args", c.message)) << c.message;
  }
  EXPECT_EQ(call("get", Map{{"key", "k"}}), MethodResult(NotImplemented{}));
  // An empty result shows that none of the refused calls left an entry behind.
  EXPECT_EQ(call("getAll"), testing::success(Map{}));
}

TEST_F(PreferencesTest, EntriesWeDidNotWriteAreLeftOut) {
  // QFile does not create missing folders, so the folder has to exist before the file can be
  // opened.
  QDir().mkpath(tmp.filePath("prefs"));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Stored entries carry a type before the value, as in int:5. Here raw has no type, five is not a
  // number and the list holds a number instead of text, so only good is read; the bad lines do not
  // spoil it.
  f.write("[General]\nraw=5\nbadint=int:five\ngood=int:5\nbadlist=list:[1]\n");
  f.close();
  reopen();
  EXPECT_EQ(call("getAll"), testing::success(Map{{"good", int64_t{5}}}));
}

TEST_F(PreferencesTest, AFileThatCannotBeWrittenIsReported) {
  // A plain file where the folder must go; this fails for root too.
  QFile blocker(tmp.filePath("prefs"));
  // Opening for writing creates the empty file that takes the folder's name.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  reopen();
  // The error comes back in the answer to the setter itself, with the code failed rather than
  // bad_args, because the arguments are valid and only the saving went wrong.
  EXPECT_EQ(call("setBool", set("k", true)),
            testing::failure("failed", "preferences could not be saved"));
}

}  // namespace
}  // namespace karvo::toolkit::services
