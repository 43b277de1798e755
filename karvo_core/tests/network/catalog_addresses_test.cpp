// Catalog host resolution with substitute resolvers, the global-unicast filter and the
// address-embedding names.
#include "network/catalog_addresses.h"

#include <gtest/gtest.h>
#include <karvo_build_settings.h>

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <memory>
#include <stdexcept>

#include "event_loop.h"
#include "late_answer.h"

namespace karvo {
namespace {

using namespace std::chrono_literals;

// A substitute resolver: fixed answers per host, a log of the names asked.
struct FakeResolver {
  // A host without an entry here makes the lookup fail, which differs from an entry holding an
  // empty list.
  std::map<std::string, std::vector<QHostAddress>> answers;
  std::chrono::milliseconds delay = 0ms;
  std::map<std::string, std::chrono::milliseconds> slow;  // hosts that answer late
  // Shared rather than copied, so the names logged by the callable from lookup() can be read
  // through this object afterwards.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  // The callable takes copies of answers, delay and slow, so these must be filled in before
  // lookup() is called; later edits do not reach it. Only the log stays shared.
  HostLookup lookup() const {
    return [answers = answers, delay = delay, slow = slow, asked = asked](std::string host) {
      // Logged before the answer is chosen, so failing and late hosts are recorded as well.
      asked->push_back(host);
      auto late = slow.find(host);
      // An entry in slow replaces the general delay; it is not added to it.
      auto wait = late == slow.end() ? delay : late->second;
      auto it = answers.find(host);
      if (it == answers.end()) return failAfter(wait);
      return answerAfter(it->second, wait);
    };
  }
};

// Runs the coroutine to its end on a local event loop, so tests can compare a plain vector. The
// loop must exist first, as both the timers and the waiting depend on it.
std::vector<std::string> resolve(std::vector<std::string> hosts, HostLookup lookup,
                                 std::chrono::milliseconds timeout = 3s) {
  ensureEventLoop();
  return QCoro::waitFor(resolveCatalogAddresses(std::move(hosts), std::move(lookup), timeout));
}

TEST(IsGlobalUnicast, Table) {
  const struct {
    const char* address;
    bool global;
  } cases[] = {
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"172.15.0.1", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", true},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"203.0.113.7", true},
      {"8.8.8.8", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"fc00::1", false},
      {"fd00::1", false},
      {"fe00::1", true},
      {"::ffff:1.2.3.4", false},
      {"::ffff:0:1.2.3.4", true},
      {"2001:db8::5", true},
      {"2a00:1450::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    QHostAddress address(QString::fromLatin1(c.address));
    // A mistyped row would parse to a null address, which is not global either, and would pass
    // unnoticed where false is expected.
    ASSERT_FALSE(address.isNull());
    EXPECT_EQ(isGlobalUnicast(address), c.global);
  }
  EXPECT_FALSE(isGlobalUnicast(QHostAddress()));
}

TEST(EmbeddedIpv4, Names) {
  const std::string_view domain = "mirror.karvo.test";
  const struct {
    const char* host;
    const char* address;  // nullptr: an ordinary host name
  } cases[] = {
      {"203-0-113-7.mirror.karvo.test", "203.0.113.7"},
      {"cdn.203-0-113-7.mirror.karvo.test", "203.0.113.7"},
      {"cdn-203-0-113-7.mirror.karvo.test", "203.0.113.7"},
      {"1-2-3-4-5.mirror.karvo.test", "2.3.4.5"},
      {"0-0-0-0.mirror.karvo.test", "0.0.0.0"},
      {"255-255-255-255.mirror.karvo.test", "255.255.255.255"},
      {"300-1-1-1.mirror.karvo.test", nullptr},
      {"1-256-1-1.mirror.karvo.test", nullptr},
      {"x1-2-3-4.mirror.karvo.test", nullptr},
      {"1234-2-3-4.mirror.karvo.test", nullptr},
      {"1-2-3.mirror.karvo.test", nullptr},
      {"1-2-3-4x.mirror.karvo.test", nullptr},
      {"1-2--3-4.mirror.karvo.test", nullptr},
      {"1.2.3.4.mirror.karvo.test", nullptr},
      {"1-2-3-4.MIRROR.karvo.test", nullptr},
      {"1-2-3-4.mirror.karvo.test.evil.test", nullptr},
      {"1-2-3-4xmirror.karvo.test", nullptr},
      {"1-2-3-4.other-mirror.karvo.test", nullptr},
      {"mirror.karvo.test", nullptr},
      {".mirror.karvo.test", nullptr},
      {"catalog.example.test", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto bytes = embeddedIpv4(c.host, domain);
    if (c.address) {
      // Stops before the dereference below when no address was found.
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(formatIpv4(*bytes), c.address);
    } else {
      EXPECT_FALSE(bytes.has_value());
    }
  }
}

TEST(CatalogHosts, ComeFromTheBaseUrlsInOrder) {
  // Whatever the settings file names: each host is the authority of its base URL without the
  // port, in the same order, and the mirror is an address-embedding name.
  auto hosts = catalogHosts();
  // The loop indexes both lists with the same i, so the sizes must match first.
  ASSERT_EQ(hosts.size(), settings::manifestBaseUrls.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string url(settings::manifestBaseUrls[i]);
    SCOPED_TRACE(url);
    ASSERT_FALSE(hosts[i].empty());
    std::string lead = "https://" + hosts[i];
    ASSERT_EQ(url.rfind(lead, 0), 0u);
    EXPECT_TRUE(url[lead.size()] == ':' || url[lead.size()] == '/');
  }
  // The mirror is taken to be the second base URL, so reordering the settings list affects this
  // line.
  EXPECT_TRUE(embeddedIpv4(hosts[1], settings::addressEmbeddingDomain).has_value());
}

// 203-0-113-7 is decoded from the name itself. 300-1-1-1 lies under the same domain but is no
// valid address, so it goes to the resolver, and the log must hold that name alone.
TEST(ResolveCatalogAddresses, EmbeddedNamesNeedNoLookup) {
  FakeResolver resolver;
  resolver.answers["300-1-1-1.mirror.karvo.test"] = {QHostAddress("198.51.100.9")};
  auto addresses =
      resolve({"203-0-113-7.mirror.karvo.test", "300-1-1-1.mirror.karvo.test"}, resolver.lookup());
  EXPECT_EQ(addresses, (std::vector<std::string>{"203.0.113.7/32", "198.51.100.9/32"}));
  EXPECT_EQ(*resolver.asked, (std::vector<std::string>{"300-1-1-1.mirror.karvo.test"}));
}

TEST(ResolveCatalogAddresses, KeepsGlobalUnicastInHostOrderWithDuplicates) {
  FakeResolver resolver;
  resolver.answers["a.test"] = {QHostAddress("10.0.0.5"), QHostAddress("2001:db8::5"),
                                QHostAddress("198.51.100.1")};
  resolver.answers["b.test"] = {QHostAddress("::1"), QHostAddress("2001:0db8:0:0:0:0:0:5"),
                                QHostAddress("::ffff:198.51.100.1")};
  auto addresses = resolve({"a.test", "b.test"}, resolver.lookup());
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"2001:db8::5/128", "198.51.100.1/32", "2001:db8::5/128"}));
}

TEST(ResolveCatalogAddresses, FailuresAndTimeoutsGiveNothingForThatHost) {
  ReleaseLateAnswers releaseAtEnd;
  FakeResolver resolver;  // "broken.test" has no answer: its lookup throws
  resolver.answers["ok.test"] = {QHostAddress("198.51.100.2")};
  resolver.answers["slow.test"] = {QHostAddress("198.51.100.3")};
  // Far beyond the 300 ms limit used below, so this host can only time out.
  resolver.slow["slow.test"] = 10s;
  HostLookup lookup = resolver.lookup();
  QElapsedTimer clock;
  clock.start();
  auto addresses = resolve({"slow.test", "broken.test", "ok.test"}, lookup, 300ms);
  // Qt's coarse timers may fire up to 5 % early.
  EXPECT_GE(clock.elapsed(), 270);
  EXPECT_EQ(addresses, (std::vector<std::string>{"198.51.100.2/32"}));
}

TEST(ResolveCatalogAddresses, HostsAreLookedUpAtTheSameTime) {
  // The first host answers only once the second host's lookup has started; one after the other,
  // the first would time out and contribute nothing.
  auto started = std::make_shared<detail::LookupOutcome>();
  // Gets the gate as a parameter, not a capture, so that the coroutine frame owns a reference
  // while it is suspended.
  auto waitForSecond =
      [](std::shared_ptr<detail::LookupOutcome> gate) -> QCoro::Task<std::vector<QHostAddress>> {
    // A signal emitted before the wait starts would be missed, so the settled flag is checked
    // first.
    if (!gate->settled) co_await qCoro(gate.get(), &detail::LookupOutcome::done, 5s);
    // The wait also ends after 5 s without a signal; the flag tells the two cases apart, and a
    // timeout gives an empty answer.
    if (!gate->settled) co_return std::vector<QHostAddress>{};
    co_return std::vector<QHostAddress>{QHostAddress("198.51.100.10")};
  };
  HostLookup lookup = [started, waitForSecond](std::string host) {
    if (host == "first.test") return waitForSecond(started);
    // Opens the gate as soon as the second lookup is called, before its own answer is ready.
    started->settle(std::vector<QHostAddress>{});
    return answerAfter({QHostAddress("198.51.100.11")}, 0ms);
  };
  auto addresses = resolve({"first.test", "second.test"}, lookup, 5s);
  // The results follow the order of the hosts passed in, although the first one depends on the
  // second having started.
  EXPECT_EQ(addresses, (std::vector<std::string>{"198.51.100.10/32", "198.51.100.11/32"}));
}

TEST(ResolveCatalogAddresses, EveryHostTimingOutGivesAnEmptyListAfterTheDefaultLimit) {
  ReleaseLateAnswers releaseAtEnd;
  HostLookup never = [](std::string) { return answerAfter({QHostAddress("198.51.100.4")}, 60s); };
  ensureEventLoop();
  QElapsedTimer clock;
  clock.start();
  // Called without the helper, which would pass a timeout of its own, so that the function's
  // default applies.
  auto addresses = QCoro::waitFor(resolveCatalogAddresses({"a.test", "b.test"}, never));
  EXPECT_TRUE(addresses.empty());
  EXPECT_GE(clock.elapsed(), 2700);
  // Well below the 60 s the answers take, which shows that the lookups were abandoned and not
  // awaited.
  EXPECT_LT(clock.elapsed(), 30000);
}

TEST(ResolveCatalogAddresses, SystemResolverOnLoopbackLiterals) {
  // Address literals are answered without DNS traffic; both are loopback, so nothing is kept,
  // while the raw lookup shows the system resolver answered.
  ensureEventLoop();
  auto raw = QCoro::waitFor(lookupWithin(systemHostLookup(), "127.0.0.1", 3s));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (std::vector<QHostAddress>{QHostAddress("127.0.0.1")}));
  // The same resolver restricted to IPv6 still accepts an IPv6 literal.
  auto only6 = QCoro::waitFor(lookupWithin(systemHostLookup(LookupFamily::ipv6Only), "::1", 3s));
  ASSERT_TRUE(only6.has_value());
  EXPECT_EQ(*only6, (std::vector<QHostAddress>{QHostAddress("::1")}));
  auto none6 =
      QCoro::waitFor(lookupWithin(systemHostLookup(LookupFamily::ipv6Only), "127.0.0.1", 3s));
  // An IPv4 literal under the IPv6-only restriction gives an answer holding an empty list, which
  // is distinct from having no answer at all.
  ASSERT_TRUE(none6.has_value());
  EXPECT_TRUE(none6->empty());
  EXPECT_TRUE(resolve({"127.0.0.1", "::1"}, systemHostLookup()).empty());
}

}  // namespace
}  // namespace karvo
