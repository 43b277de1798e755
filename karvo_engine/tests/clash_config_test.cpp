// The control-API endpoint of a configuration, the secret, the digest and the session clock.
#include "clash_config.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <set>

#include "engine/session_clock.h"
#include "engine/tunnel_engine.h"

namespace karvo::engine {
namespace {

// These tests pin down four small pieces: choosing the control-API endpoint of a profile, making
// its secret, digesting a profile and timing a session. The endpoint tests pass a secret generator
// as a callback, so they can see both what it returned and whether it was asked at all. The clock
// test injects the current time the same way and moves it by hand, so no test here sleeps.
Json parse(const char* text) {
  return Json::parse(text);
}

TEST(ClashConfigTest, UsableControllerIsKeptAndTheProfileSentUnchanged) {
  const Json profile = parse(
      R"({"log":{},"experimental":{"clash_api":{"external_controller":"127.0.0.1:9091","secret":"s"}}})");
  // Counts calls of the generator: a usable profile must keep its own secret and never ask for a
  // new one.
  int asked = 0;
  const ResolvedClashApi r = resolveClashApi(profile, [&] {
    ++asked;
    return std::string("generated");
  });
  EXPECT_EQ(r.config.dump(), profile.dump());
  EXPECT_EQ(r.port, 9091);
  EXPECT_EQ(r.secret, "s");
  EXPECT_EQ(asked, 0);
}

TEST(ClashConfigTest, UnusableControllersAreReplaced) {
  const char* const cases[] = {
      R"({"log":{}})",
      R"({"experimental":"text"})",
      R"({"experimental":{"cache_file":{"enabled":true}}})",
      R"({"experimental":{"cache_file":{"enabled":true},"clash_api":{"external_controller":"localhost:abc","secret":"s"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"10.0.0.1:9090","secret":"s"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090","secret":"s"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:0","secret":"s"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:65536","secret":"s"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:-1","secret":"s"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})",
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":5}}})",
  };
  for (const char* text : cases) {
    const Json profile = parse(text);
    const ResolvedClashApi r = resolveClashApi(profile, [] { return std::string("generated"); });
    EXPECT_EQ(r.port, 9090) << text;
    EXPECT_EQ(r.secret, "generated") << text;
    const Json& experimental = r.config["experimental"];
    EXPECT_EQ(experimental["clash_api"],
              parse(R"({"external_controller":"127.0.0.1:9090","secret":"generated"})"))
        << text;
    // Other members of "experimental" stay, and so does everything else.
    if (profile.contains("experimental") && profile["experimental"].is_object() &&
        profile["experimental"].contains("cache_file")) {
      EXPECT_EQ(experimental["cache_file"], profile["experimental"]["cache_file"]) << text;
      EXPECT_EQ(experimental.begin().key(), "cache_file") << text;
    }
    if (profile.contains("log")) {
      // "log" sorts after "experimental", so finding it first shows that members keep the
      // profile's order and the added one goes to the end.
      EXPECT_EQ(r.config.begin().key(), "log") << text;
    }
  }
}

TEST(ClashConfigTest, RandomSecretIsThirtyTwoUrlSafeCharacters) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 50; ++i) {
    const std::string s = randomClashSecret();
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << s;
      used.insert(c);
    }
    seen.insert(s);
  }
  // A repeat among 50 secrets would mean that the generator is not random enough to tell sessions
  // apart.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_GT(used.size(), 60u);  // 1,600 draws reach nearly every character
}

TEST(ProfileDigestTest, LowerCaseHexSha256) {
  EXPECT_EQ(profileDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(profileDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SessionClockTest, AccumulatesAcrossPauses) {
  QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0));
  // The clock reads `now` by reference, so assigning to it moves time for the clock.
  SessionClock clock([&] { return now; });
  clock.pause();  // never started: nothing changes
  EXPECT_FALSE(clock.paused());
  EXPECT_EQ(clock.elapsed().count(), 0);
  clock.start();
  now = now.addSecs(30);
  clock.pause();
  EXPECT_TRUE(clock.paused());
  // Four and a half minutes pass while paused. Elapsed stays at 30 s, and the 10 s after the
  // resume make it 40.
  now = QDateTime(QDate(2026, 12, 15), QTime(10, 5, 0));
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(30));
  clock.resume();
  now = now.addSecs(10);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(40));
  clock.resume();  // already running: no restart
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(40));
  clock.reset();
  EXPECT_EQ(clock.elapsed().count(), 0);
  EXPECT_FALSE(clock.paused());
}

}  // namespace
}  // namespace karvo::engine
