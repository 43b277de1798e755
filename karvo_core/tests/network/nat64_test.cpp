// NAT64 prefix discovery, synthesis and the IPv6 text form.
#include "network/nat64.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <stdexcept>

#include "event_loop.h"
#include "late_answer.h"
#include "network/ip_address.h"

namespace karvo {
namespace {

using namespace std::chrono_literals;

// Only the upper 96 bits are held, so 64:ff9b:: becomes the bytes 00 64 ff 9b and eight zeros. The
// low 32 bits of a full address carry the IPv4 address.
const Nat64Prefix kWellKnown{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

// QHostAddress turns text it cannot parse into a null address instead of failing, so a typo in a
// list shows up only in the expectation that uses it.
std::vector<QHostAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<QHostAddress> out;
  for (const char* t : texts) out.emplace_back(QString::fromLatin1(t));
  return out;
}

TEST(Nat64PrefixFrom, Answers) {
  EXPECT_EQ(nat64PrefixFrom(addresses({"64:ff9b::c000:aa"})), kWellKnown);
  EXPECT_EQ(nat64PrefixFrom(addresses({"64:ff9b::192.0.0.171"})), kWellKnown);
  // Two answers qualify here, and the first one supplies the prefix.
  EXPECT_EQ(nat64PrefixFrom(addresses({"64:ff9b::c000:ab", "2001:db8:1::c000:aa"})), kWellKnown);
  EXPECT_EQ(nat64PrefixFrom(addresses({"192.0.0.170", "2001:db8:1:2:3:4:c000:aa"})),
            (Nat64Prefix{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4}));
  EXPECT_EQ(nat64PrefixFrom(addresses({"64:ff9b::c000:ac"})), std::nullopt);
  EXPECT_EQ(nat64PrefixFrom(addresses({"64:ff9b::c001:aa"})), std::nullopt);
  EXPECT_EQ(nat64PrefixFrom(addresses({"192.0.0.170", "192.0.0.171"})), std::nullopt);
  EXPECT_EQ(nat64PrefixFrom({}), std::nullopt);
}

TEST(DiscoverNat64Prefix, AsksForIpv4onlyArpa) {
  ensureEventLoop();
  // Shared, so whichever copy of the lambda is called records into the vector the test reads.
  auto asked = std::make_shared<std::vector<std::string>>();
  HostLookup lookup = [asked](std::string host) {
    asked->push_back(host);
    return answerAfter(addresses({"64:ff9b::c000:aa"}), 0ms);
  };
  EXPECT_EQ(QCoro::waitFor(discoverNat64Prefix(lookup)), kWellKnown);
  EXPECT_EQ(*asked, (std::vector<std::string>{"ipv4only.arpa"}));
}

TEST(DiscoverNat64Prefix, NoneOnTimeoutOrFailure) {
  // Declared first and so destroyed last, after the lookups below. Its destructor runs the event
  // loop, and by then the application exists.
  ReleaseLateAnswers releaseAtEnd;
  ensureEventLoop();
  HostLookup slow = [](std::string) { return answerAfter(addresses({"64:ff9b::c000:aa"}), 10s); };
  EXPECT_EQ(QCoro::waitFor(discoverNat64Prefix(slow, 200ms)), std::nullopt);
  // With no co_await or co_return in its body, this lambda is an ordinary function: it throws from
  // the call itself, before any task exists.
  HostLookup failing = [](std::string) -> QCoro::Task<std::vector<QHostAddress>> {
    throw std::runtime_error("no resolver");
  };
  EXPECT_EQ(QCoro::waitFor(discoverNat64Prefix(failing)), std::nullopt);
  HostLookup plain = [](std::string) { return answerAfter(addresses({"192.0.0.170"}), 0ms); };
  EXPECT_EQ(QCoro::waitFor(discoverNat64Prefix(plain)), std::nullopt);
}

TEST(SynthesizeNat64, Examples) {
  // Each octet becomes two hex digits: 203, 0, 113, 5 are cb, 00, 71, 05, giving cb00:7105.
  EXPECT_EQ(synthesizeNat64("203.0.113.5", kWellKnown), "64:ff9b::cb00:7105");
  EXPECT_EQ(synthesizeNat64("1.1.1.1", kWellKnown), "64:ff9b::101:101");
  EXPECT_EQ(synthesizeNat64("192.0.2.33", kWellKnown), "64:ff9b::c000:221");
  EXPECT_EQ(synthesizeNat64("0.0.0.0", kWellKnown), "64:ff9b::");
  Nat64Prefix operatorPrefix{0x20, 0x01, 0x0d, 0xb8, 0, 0x64, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(synthesizeNat64("10.0.0.1", operatorPrefix), "2001:db8:64::a00:1");
  for (const char* bad :
       {"", "1.1.1", "1.1.1.1.1", "256.1.1.1", "01.1.1.1", "example.test", "::1", " 1.1.1.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)synthesizeNat64(bad, kWellKnown), std::invalid_argument);
  }
}

TEST(Nat64Prefix, ParsesSlash96Texts) {
  EXPECT_EQ(parseNat64Prefix("64:ff9b::/96"), kWellKnown);
  EXPECT_EQ(parseNat64Prefix("64:ff9b::"), std::nullopt);
  EXPECT_EQ(parseNat64Prefix("64:ff9b::/64"), std::nullopt);
  // A bit set below the /96 boundary makes the text invalid; it is not masked off.
  EXPECT_EQ(parseNat64Prefix("64:ff9b::1/96"), std::nullopt);
  EXPECT_EQ(parseNat64Prefix("1.2.3.4/96"), std::nullopt);
}

TEST(FormatIpv6, Rfc5952) {
  // The longest run of zero groups is shortened, the first one on a tie: 1:0:0:2:0:0:3:4 has two
  // runs of two, so it becomes 1::2:0:0:3:4. A lone zero group stays written out.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"fdfe:dcba:9876::1", "fdfe:dcba:9876::1"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto bytes = parseIpv6(c.in);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(formatIpv6(*bytes), c.out);
  }
}

}  // namespace
}  // namespace karvo
