// The record codec: the exact stored text of each variant, round trips, and the corruption reason
// for each member that can be wrong.
#include "subscription/subscription_record.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace karvo {
namespace {

// Has a scheme, since the decoder rejects a url without one, as the example.com row further down
// shows.
const std::string kUrl = "https://localhost:8443/app/abcd1234";

// One table checks both directions. The written text is compared as a string, not as parsed JSON,
// because a parsed comparison would not notice members changing places.
TEST(SubscriptionRecordCodec, WritesMembersInTheirOrder) {
  struct Case {
    SubscriptionRecord record;
    std::string text;
  };
  // The rows pair each optional value with its absence. A missing floor or candidate is written as
  // null instead of being left out, and an empty raw body stays "", so an empty body and a missing
  // value remain distinct in the stored text.
  const Case cases[] = {
      {ActiveSubscription{3, kUrl, "body", CatalogVersion{"main", 2, 41}},
       R"({"schema":1,"revision":3,"state":"active","url":")" + kUrl +
           R"(","raw":"body","floor":{"catalogId":"main","securityEpoch":2,"catalogSequence":41}})"},
      {ActiveSubscription{0, kUrl, "", std::nullopt},
       R"({"schema":1,"revision":0,"state":"active","url":")" + kUrl +
           R"(","raw":"","floor":null})"},
      {PendingSubscriptionLink{5, kUrl},
       R"({"schema":1,"revision":5,"state":"pending_locator","url":")" + kUrl + R"("})"},
      {LegacySubscription{0, kUrl, std::nullopt},
       R"({"schema":1,"revision":0,"state":"legacy_pending","url":")" + kUrl +
           R"(","candidate":null})"},
      {LegacySubscription{1, kUrl, "old body"},
       R"({"schema":1,"revision":1,"state":"legacy_pending","url":")" + kUrl +
           R"(","candidate":"old body"})"},
      {NoSubscription{9}, R"({"schema":1,"revision":9,"state":"empty"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.toJson(), c.text);
    EXPECT_EQ(SubscriptionRecord::fromJson(c.text), c.record) << c.text;
  }
}

// The pairs differ in one respect at a time, so each inequality shows that this one part takes
// part in the comparison.
TEST(SubscriptionRecordCodec, EqualityTakesVariantRevisionAndFields) {
  const SubscriptionRecord active = ActiveSubscription{1, kUrl, "b", std::nullopt};
  EXPECT_EQ(active, (ActiveSubscription{1, kUrl, "b", std::nullopt}));
  EXPECT_NE(active, (ActiveSubscription{2, kUrl, "b", std::nullopt}));
  EXPECT_NE(active, (ActiveSubscription{1, kUrl, "b", CatalogVersion{"c", 0, 0}}));
  // Both sides hold revision 1 and the same url, so only the variant can tell them apart.
  EXPECT_NE(SubscriptionRecord(PendingSubscriptionLink{1, kUrl}),
            SubscriptionRecord(LegacySubscription{1, kUrl, std::nullopt}));
  // withRevision gives a new record and carries the other fields over; active itself is const and
  // keeps revision 1.
  EXPECT_EQ(active.withRevision(7), (ActiveSubscription{7, kUrl, "b", std::nullopt}));
  EXPECT_EQ(SubscriptionRecord(NoSubscription{4}).url(), std::nullopt);
}

// The reported part is the member's name. For schema and state the value found follows it, strings
// without their quotes and a missing member as null: "schema":"one" gives "schema one", and no
// state gives "state null".
TEST(SubscriptionRecordCodec, NamesTheFirstCorruptMember) {
  struct Case {
    std::string text;
    std::string part;
  };
  // Several revision rows sit just outside the accepted range. 18446744073709551615 is 2^64 - 1,
  // which fits an unsigned 64-bit integer but not the signed revision, so it must be refused and
  // not wrap to -1.
  const Case cases[] = {
      {"", "json"},
      {"not json", "json"},
      {"[1,2]", "json"},
      {R"("text")", "json"},
      {R"({"schema":2,"revision":0,"state":"empty"})", "schema 2"},
      {R"({"revision":0,"state":"empty"})", "schema null"},
      {R"({"schema":"one","revision":0,"state":"empty"})", "schema one"},
      {R"({"schema":1.5,"revision":0,"state":"empty"})", "schema 1.5"},
      {R"({"schema":1,"revision":-1,"state":"empty"})", "revision"},
      {R"({"schema":1,"revision":2.5,"state":"empty"})", "revision"},
      {R"({"schema":1,"revision":"3","state":"empty"})", "revision"},
      {R"({"schema":1,"revision":18446744073709551615,"state":"empty"})", "revision"},
      {R"({"schema":1,"state":"empty"})", "revision"},
      {R"({"schema":1,"revision":0,"state":"paused"})", "state paused"},
      {R"({"schema":1,"revision":0})", "state null"},
      {R"({"schema":1,"revision":0,"state":7})", "state 7"},
      {R"({"schema":1,"revision":0,"state":"active","raw":"b","floor":null})", "url"},
      {R"({"schema":1,"revision":0,"state":"active","url":"example.com/app/k","raw":"b"})", "url"},
      {R"({"schema":1,"revision":0,"state":"active","url":3,"raw":"b"})", "url"},
      {R"({"schema":1,"revision":0,"state":"active","url":"https://h/app/k"})", "raw"},
      {R"({"schema":1,"revision":0,"state":"active","url":"https://h/app/k","raw":null})", "raw"},
      {R"({"schema":1,"revision":0,"state":"active","url":"https://h/app/k","raw":"b",)"
       R"("floor":{"catalogId":"main"}})",
       "floor"},
      {R"({"schema":1,"revision":0,"state":"active","url":"https://h/app/k","raw":"b",)"
       R"("floor":{"catalogId":1,"securityEpoch":0,"catalogSequence":0}})",
       "floor"},
      {R"({"schema":1,"revision":0,"state":"active","url":"https://h/app/k","raw":"b",)"
       R"("floor":{"catalogId":"m","securityEpoch":0.5,"catalogSequence":0}})",
       "floor"},
      {R"({"schema":1,"revision":0,"state":"active","url":"https://h/app/k","raw":"b",)"
       R"("floor":"main"})",
       "floor"},
      {R"({"schema":1,"revision":0,"state":"pending_locator"})", "url"},
      // The candidate is checked before the url.
      {R"({"schema":1,"revision":0,"state":"legacy_pending","candidate":5})", "candidate"},
      {R"({"schema":1,"revision":0,"state":"legacy_pending","candidate":"b","url":""})", "url"},
  };
  // The rows are copied to a vector because the two deeply nested texts are built at run time.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Deep nesting is refused as JSON without exhausting the stack.
  all.push_back({std::string(200000, '[') + std::string(200000, ']'), "json"});
  // Here the nesting sits inside an otherwise valid record, so the expected part is the candidate
  // and not the whole text.
  all.push_back({R"({"schema":1,"revision":0,"state":"legacy_pending","url":"https://h/k",)"
                 R"("candidate":)" +
                     std::string(100000, '[') + std::string(100000, ']') + "}",
                 "candidate"});
  // A try block is used because both the part and the message are checked. An exception of another
  // type is not caught here and fails the test through GoogleTest. Only the first 200 characters
  // are printed, as the longest text has 400,000.
  for (const auto& c : all) {
    try {
      (void)SubscriptionRecord::fromJson(c.text);
      ADD_FAILURE() << "decoded: " << c.text.substr(0, 200);
    } catch (const SubscriptionRecordCorrupt& e) {
      EXPECT_EQ(e.part(), c.part) << c.text.substr(0, 200);
      EXPECT_EQ(std::string(e.what()), "subscription record unreadable: " + c.part);
    }
  }
}

TEST(SubscriptionRecordCodec, OptionalMembersMayBeAbsent) {
  EXPECT_EQ(SubscriptionRecord::fromJson(
                R"({"schema":1,"revision":2,"state":"active","url":"karvo://x","raw":"b"})"),
            (ActiveSubscription{2, "karvo://x", "b", std::nullopt}));
  EXPECT_EQ(SubscriptionRecord::fromJson(
                R"({"schema":1,"revision":2,"state":"legacy_pending","url":"https://h/k"})"),
            (LegacySubscription{2, "https://h/k", std::nullopt}));
}

}  // namespace
}  // namespace karvo
