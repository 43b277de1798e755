// URL opener: only web and mail links reach the opener; everything else is refused.
#include <gtest/gtest.h>

#include "channel_call.h"
#include "url_launcher_plugin.h"

namespace karvo::toolkit::services {
namespace {

using testing::callChannel;

// Gives the plugin an opener that records each URL and returns a flag, so no program is started
// and the test decides whether opening succeeds. Each row goes through canLaunch and then launch,
// and the growth of the record shows whether the opener was reached. Afterwards the flag is turned
// off to see a failed opening, and a method the plugin lacks is called.
TEST(UrlLauncherTest, OpensOnlyWebAndMailLinks) {
  std::vector<QUrl> opened;
  bool opens = true;
  Messenger messenger;
  PluginRegistry registry(messenger);
  registry.add(std::make_unique<UrlLauncherPlugin>([&](const QUrl& url) {
    opened.push_back(url);
    return opens;
  }));
  auto call = [&](const std::string& method, const Value& url) {
    return callChannel(messenger, kUrlLauncherChannel, method, Map{{"url", url}});
  };

  // A url that is malformed, lacks a host, has no scheme, is not a string or is too long gives
  // bad_args; a well-formed one of another scheme gives unsupported_scheme. The last row exceeds
  // kMaxUrlBytes by the 20 characters of its prefix.
  struct Case {
    Value url;
    MethodResult launch;
  } cases[] = {
      {"https://t.me/karvo_support", testing::success(true)},
      {"HTTP://example.org/terms", testing::success(true)},
      {"mailto:support@example.org", testing::success(true)},
      {"file:///etc/passwd",
       testing::failure("unsupported_scheme", "cannot open links of scheme file")},
      {"karvo://import?manifest=x",
       testing::failure("unsupported_scheme", "cannot open links of scheme karvo")},
      {"tg://resolve?domain=karvo",
       testing::failure("unsupported_scheme", "cannot open links of scheme tg")},
      {"javascript:alert(1)",
       testing::failure("unsupported_scheme", "cannot open links of scheme javascript")},
      {"https://", testing::failure("bad_args", "launch requires a url")},
      {"https:///etc/passwd", testing::failure("bad_args", "launch requires a url")},
      {"/etc/passwd", testing::failure("bad_args", "launch requires a url")},
      {"https://exa mple.org/", testing::failure("bad_args", "launch requires a url")},
      {"", testing::failure("bad_args", "launch requires a url")},
      {5, testing::failure("bad_args", "launch requires a url")},
      {"https://example.org/" + std::string(kMaxUrlBytes, 'a'),
       testing::failure("bad_args", "launch requires a url")},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that the overlong url does not flood a failure message.
    const std::string shown = toDebugString(c.url).substr(0, 60);
    // A row expecting a value is a supported link. For the others canLaunch still succeeds and
    // answers false, even where launch gives an error.
    const bool supported = std::holds_alternative<Value>(c.launch);
    EXPECT_EQ(call("canLaunch", c.url), testing::success(supported)) << shown;
    // Counted after canLaunch, so the difference belongs to launch alone.
    const size_t before = opened.size();
    EXPECT_EQ(call("launch", c.url), c.launch) << shown;
    EXPECT_EQ(opened.size(), before + (supported ? 1 : 0)) << shown;
  }
  EXPECT_EQ(opened.front(), QUrl("https://t.me/karvo_support"));

  // No program for the link: answered false, not an error.
  opens = false;
  EXPECT_EQ(call("launch", "https://example.org/"), testing::success(false));
  EXPECT_EQ(callChannel(messenger, kUrlLauncherChannel, "closeWebView"),
            MethodResult(NotImplemented{}));
}

}  // namespace
}  // namespace karvo::toolkit::services
