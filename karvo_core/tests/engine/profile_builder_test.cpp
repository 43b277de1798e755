// Admission of catalog templates and the shape of the built configuration.
#include "engine/profile_builder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "engine/ru_direct.h"
#include "manifests.h"

namespace karvo {
namespace {

using testing::manifestWith;
using testing::realisticTemplate;

const Nat64Prefix kWellKnown{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

// Has no port or uuid, and the accepting tests below pass it, so validate does not check for them.
Json proxy(const char* tag) {
  return {{"type", "vless"}, {"tag", tag}, {"server", "p.test"}};
}
// An empty member vector turns into an empty JSON array, not a missing key, which is what the
// empty-list case needs.
Json group(const char* type, const char* tag, std::vector<std::string> members) {
  return {{"type", type}, {"tag", tag}, {"outbounds", members}};
}
// Both keys are written even when a value is null or of the wrong type. Cases about an absent key
// therefore spell out the object instead of calling this.
Json templ(Json outbounds, Json route) {
  return {{"outbounds", std::move(outbounds)}, {"route", std::move(route)}};
}

// Turns the outcome of validate into a string that a table row can state. A different exception,
// such as a JSON type error, is not caught and fails the test instead of passing for a refusal.
std::string reasonFor(const Json& singbox) {
  try {
    (void)ProfileBuilder().validate(manifestWith(singbox));
  } catch (const ProfileRejected& e) {
    return e.reason();
  }
  return "(accepted)";
}

TEST(ProfileRejected, Message) {
  ProfileRejected e("the profile carries no route");
  EXPECT_EQ(e.message(),
            "This subscription's profile is not supported: the profile carries no route");
  EXPECT_STREQ(e.what(), e.message().c_str());
}

// Reasons are compared as whole strings, so a changed wording or quoted tag breaks a row. The rows
// also fix that outbounds are checked before the route: in the "no tag" row final "p" matches no
// outbound either, yet the reason reported is the missing tag.
TEST(ProfileBuilderValidate, Refusals) {
  const Json p = proxy("p");
  const Json finalP = {{"final", "p"}};
  // In the cycle row the walk goes from final "s" to its member "t", whose member "s" is still on
  // the path, so the reason names "t" and "s". In the duplicate row the tag "p" resolves to the
  // later direct outbound, and final "p" is refused although a proxy has that tag too. A rule_set
  // key refuses a rule by its presence, even when its value is null.
  const struct {
    const char* name;
    Json singbox;
    const char* reason;
  } cases[] = {
      {"no outbounds", {{"route", finalP}}, "the profile carries no outbounds"},
      {"empty outbounds", templ(Json::array(), finalP), "the profile carries no outbounds"},
      {"outbounds not a list", templ(Json::object(), finalP), "the profile carries no outbounds"},
      {"outbound not object", templ({p, "x"}, finalP), "an outbound is not an object"},
      {"no tag", templ({{{"type", "vless"}}}, finalP), "an outbound has no tag"},
      {"empty tag", templ({{{"type", "vless"}, {"tag", ""}}}, finalP), "an outbound has no tag"},
      {"numeric tag", templ({{{"type", "vless"}, {"tag", 3}}}, finalP), "an outbound has no tag"},
      {"reserved tag", templ({p, {{"type", "direct"}, {"tag", "karvo-direct"}}}, finalP),
       "outbound \"karvo-direct\" uses a tag reserved by the app"},
      {"no type", templ({{{"tag", "p"}}}, finalP), "outbound \"p\" has no type"},
      {"unsupported type", templ({{{"type", "tor"}, {"tag", "t"}}}, finalP),
       "outbound \"t\" has the unsupported type \"tor\""},
      {"group with empty list", templ({p, group("selector", "g", {})}, finalP),
       "the group \"g\" has no outbound list"},
      {"group without list", templ({{{"type", "urltest"}, {"tag", "g"}}}, finalP),
       "the group \"g\" has no outbound list"},
      {"group with a non-string member",
       templ({{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"p", 1}}}}, finalP),
       "the group \"g\" has no outbound list"},
      {"outbounds checked before the route", templ({"x"}, nullptr), "an outbound is not an object"},
      {"no route", {{"outbounds", {p}}}, "the profile carries no route"},
      {"route not object", templ({p}, Json::array()), "the profile carries no route"},
      {"no final", templ({p}, Json::object()), "the profile has no route.final"},
      {"final not string", templ({p}, {{"final", 1}}), "the profile has no route.final"},
      {"final unknown", templ({p}, {{"final", "zz"}}),
       "route.final \"zz\" is not one of the profile outbounds"},
      {"final direct", templ({p, {{"type", "direct"}, {"tag", "d"}}}, {{"final", "d"}}),
       "route.final \"d\" does not proxy traffic (type \"direct\")"},
      {"group cycle",
       templ({p, group("selector", "s", {"p", "t"}), group("urltest", "t", {"s"})},
             {{"final", "s"}}),
       "the group \"t\" member \"s\" is part of a group cycle"},
      {"self member", templ({group("selector", "s", {"s"})}, {{"final", "s"}}),
       "the group \"s\" member \"s\" is part of a group cycle"},
      {"group member missing", templ({p, group("selector", "g", {"p", "nope"})}, {{"final", "g"}}),
       "the group \"g\" member \"nope\" is not one of the profile outbounds"},
      {"group member block",
       templ({p, {{"type", "block"}, {"tag", "b"}}, group("urltest", "g", {"p", "b"})},
             {{"final", "g"}}),
       "the group \"g\" member \"b\" does not proxy traffic (type \"block\")"},
      {"later duplicate tag wins in the index",
       templ({p, {{"type", "direct"}, {"tag", "p"}}}, finalP),
       "route.final \"p\" does not proxy traffic (type \"direct\")"},
      {"rules not a list", templ({p}, {{"final", "p"}, {"rules", Json::object()}}),
       "route.rules is not a list"},
      {"rule not object", templ({p}, {{"final", "p"}, {"rules", {"x"}}}),
       "a route rule is not an object"},
      {"rule_set even null",
       templ({p}, {{"final", "p"}, {"rules", {{{"outbound", "p"}, {"rule_set", nullptr}}}}}),
       "a route rule uses rule_set"},
      {"action reject",
       templ({p},
             {{"final", "p"},
              {"rules", {{{"ip_cidr", {"1.2.3.0/24"}}, {"outbound", "p"}, {"action", "reject"}}}}}),
       "a route rule uses the action \"reject\""},
      {"rule without outbound", templ({p}, {{"final", "p"}, {"rules", {{{"port", 53}}}}}),
       "a route rule names no outbound"},
      {"rule outbound direct",
       templ({p, {{"type", "direct"}, {"tag", "d"}}},
             {{"final", "p"}, {"rules", {{{"outbound", "d"}}}}}),
       "the route rule outbound \"d\" does not proxy traffic (type \"direct\")"},
      {"rule outbound through a group",
       templ({p, group("selector", "g", {"p", "q"})},
             {{"final", "p"}, {"rules", {{{"outbound", "g"}}}}}),
       "the group \"g\" member \"q\" is not one of the profile outbounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasonFor(c.singbox), c.reason);
  }
}

// The walk has to tell a group it has finished from one still on its current path. Here "u" is met
// through "a", through "b" and through "a" under "b"; refusing a second visit would reject this
// valid profile.
TEST(ProfileBuilderValidate, AcceptsSharedGroupsAndUnreachedGroups) {
  // Two selectors list the same urltest group: reachable along two paths, not a cycle.
  Json shared = templ({proxy("p"), group("urltest", "u", {"p"}), group("selector", "a", {"u"}),
                       group("selector", "b", {"u", "a"}), group("selector", "top", {"a", "b"})},
                      {{"final", "top"}});
  EXPECT_EQ(reasonFor(shared), "(accepted)");
  // A group no route target reaches is not walked, so its dangling member goes unnoticed.
  Json unreached = templ({proxy("p"), group("selector", "spare", {"missing"})}, {{"final", "p"}});
  EXPECT_EQ(reasonFor(unreached), "(accepted)");
}

// A walk that revisits finished groups would take about 10^12 steps. The test sets no time limit,
// so losing that bookkeeping shows up as a run that does not end rather than as a failed
// comparison.
TEST(ProfileBuilderValidate, DeepSharedGroupsStayCheap) {
  // A ladder of 40 levels where each level lists both groups of the level below: 2^40 paths.
  Json outbounds = Json::array({proxy("p")});
  std::string below[2] = {"p", "p"};
  for (int level = 0; level < 40; ++level) {
    std::string a = "a" + std::to_string(level), b = "b" + std::to_string(level);
    outbounds.push_back(group("selector", a.c_str(), {below[0], below[1]}));
    outbounds.push_back(group("urltest", b.c_str(), {below[0], below[1]}));
    // Moved on after both groups are added, since both must list the previous level. After the
    // loop the pair holds "a39" and "b39".
    below[0] = a;
    below[1] = b;
  }
  EXPECT_EQ(reasonFor(templ(outbounds, {{"final", below[0]}})), "(accepted)");
  // A cycle at the very bottom is still found.
  outbounds[0] = group("selector", "p", {below[1]});
  // With "p" now a group over "b39", the path from "a39" down to "p" leads back into groups still
  // being walked. The search is for the ending of the reason, as the groups it names depend on the
  // order in which members are visited.
  EXPECT_NE(reasonFor(templ(outbounds, {{"final", below[0]}})).find("is part of a group cycle"),
            std::string::npos);
}

// Shows where the stripping applies. certificate_path is taken out of tls and out of a rule, and
// interface_name out of an object nested in a list, whereas domain_resolver goes from the top of
// an outbound but stays inside tls. route.final is "q" because "p" would resolve to the later
// direct outbound and be refused.
TEST(ProfileBuilderValidate, SanitizesAndKeepsOnlyFinalAndRules) {
  Json singbox =
      templ({{{"type", "vless"},
              {"tag", "p"},
              {"domain_resolver", "local"},
              {"tls", {{"enabled", true}, {"certificate_path", "/x"}, {"domain_resolver", "kept"}}},
              {"transport", {{"headers", {{{"interface_name", "eth0"}, {"keep", 1}}}}}}},
             {{"type", "direct"}, {"tag", "p"}, {"reuse_addr", true}},
             {{"type", "trojan"}, {"tag", "q"}}},
            {{"final", "q"},
             {"auto_detect_interface", false},
             {"rules",
              {{{"ip_cidr", {"10.0.0.0/8"}},
                {"outbound", "q"},
                {"action", "route"},
                {"certificate_path", "/y"}},
               {{"port", 443}, {"outbound", "q"}, {"action", nullptr}}}}});
  AcceptedProfile accepted = ProfileBuilder().validate(manifestWith(singbox));
  ASSERT_EQ(accepted.outbounds.size(), 3u);  // both "p" outbounds stay
  // Comparing dump() checks the key order as well: removing a key must leave the others in their
  // written order.
  EXPECT_EQ(accepted.outbounds[0].dump(),
            R"({"type":"vless","tag":"p","tls":{"enabled":true,"domain_resolver":"kept"},)"
            R"("transport":{"headers":[{"keep":1}]}})");
  EXPECT_EQ(accepted.outbounds[1].dump(), R"({"type":"direct","tag":"p"})");
  // auto_detect_interface is dropped from the route. A null action is accepted and kept as it
  // stands, unlike a null rule_set, which the refusals table rejects.
  EXPECT_EQ(accepted.route.dump(),
            R"({"final":"q","rules":[{"ip_cidr":["10.0.0.0/8"],"outbound":"q","action":"route"},)"
            R"({"port":443,"outbound":"q","action":null}]})");
}

TEST(ProfileBuilderBuild, PlainConfiguration) {
  Json singbox = templ({proxy("p"), {{"type", "block"}, {"tag", "b"}}},
                       {{"final", "p"}, {"rules", {{{"port", 22}, {"outbound", "p"}}}}});
  // These four sections are planted to be ignored: the result has log level "warn" instead of
  // "trace", a tun inbound instead of the mixed one, and no cache_file.
  singbox["dns"] = {{"servers", Json::array()}};
  singbox["log"] = {{"level", "trace"}};
  singbox["inbounds"] = Json::array({{{"type", "mixed"}}});
  singbox["experimental"] = {{"cache_file", {{"enabled", true}}}};
  Json config =
      ProfileBuilder().build(manifestWith(singbox), {}, "s3cret", {}, std::nullopt, false);
  // dns-remote goes through the proxy "p", while dns-bootstrap has no detour: it is the default
  // resolver, so looking up p.test does not need the proxy that lives there. The sniff rules stand
  // before hijack-dns since matching on a protocol needs what sniffing found. The template's rule
  // follows them, and 9090 is the control port when build is given none.
  EXPECT_EQ(
      config.dump(),
      R"({"log":{"level":"warn"},)"
      R"("dns":{"servers":[{"type":"https","tag":"dns-remote","server":"1.1.1.1","detour":"p"},)"
      R"({"type":"udp","tag":"dns-bootstrap","server":"1.1.1.1"}],)"
      R"("final":"dns-remote","strategy":"ipv4_only"},)"
      R"("inbounds":[{"type":"tun","tag":"tun-in",)"
      R"("address":["172.19.0.1/30"],)"
      R"("auto_route":true,"strict_route":true}],)"
      R"("outbounds":[{"type":"vless","tag":"p","server":"p.test"},)"
      R"({"type":"block","tag":"b"},{"type":"direct","tag":"karvo-direct"}],)"
      R"("route":{"final":"p","rules":[{"network":"udp","action":"sniff"},)"
      R"({"network":"tcp","port":[53],"action":"sniff"},)"
      R"({"protocol":"dns","action":"hijack-dns"},{"port":22,"outbound":"p"}],)"
      R"("default_domain_resolver":"dns-bootstrap","auto_detect_interface":true},)"
      R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:9090",)"
      R"("secret":"s3cret"}}})");
}

TEST(ProfileBuilderBuild, TheControlApiListensOnTheStartsOwnPort) {
  const AppManifest manifest = manifestWith(realisticTemplate());
  const Json config = ProfileBuilder().build(manifest, {}, "s", {}, std::nullopt, false, 41234);
  EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:41234");
  // The compact text carries the same port, with and without the direct ranges.
  for (bool ruDirect : {false, true}) {
    const Json text = Json::parse(
        ProfileBuilder().buildCompactText(manifest, {}, "s", {}, std::nullopt, ruDirect, 41234));
    EXPECT_EQ(text["experimental"]["clash_api"]["external_controller"], "127.0.0.1:41234");
  }
  // Each start's choice is a port free on 127.0.0.1 that the daemon's policy admits.
  const uint16_t chosen = chooseControlPort();
  EXPECT_GE(chosen, kMinControlPort);
  // Binding succeeds only when no other socket holds the port, including one chooseControlPort may
  // have used to find it, so the function must have released it by now.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(chosen);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
}

// Combines catalog addresses, direct ranges and an excluded application, since the order of the
// rules matters: sing-box routes by the first rule that matches, so the direct exceptions must
// stand before the template's rules.
TEST(ProfileBuilderBuild, CatalogAddressesDirectRangesAndExcludedApps) {
  Json config = ProfileBuilder().build(manifestWith(realisticTemplate()),
                                       {"203.0.113.7/32", "2001:db8::5/128"}, "s",
                                       {"com.example.bank"}, std::nullopt, true);
  const Json& route = config["route"];
  std::vector<std::string> keys;
  for (auto it = route.begin(); it != route.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"final", "rule_set", "rules", "default_domain_resolver",
                                            "auto_detect_interface"}));
  EXPECT_EQ(route["final"], "karvo");
  EXPECT_EQ(route["auto_detect_interface"], true);
  const Json& rules = route["rules"];
  // Two rules for sniffing, one for DNS, one for the catalog addresses, one for the direct ranges
  // and the template's two. ASSERT stops the test on a wrong count, before the indexes below are
  // used.
  ASSERT_EQ(rules.size(), 7u);
  // The template's domain rule names no port: TCP is sniffed on the HTTP and TLS ports as well.
  EXPECT_EQ(rules[1].dump(), R"({"network":"tcp","port":[53,80,443],"action":"sniff"})");
  // Limited to TCP on port 443, so other traffic to a catalog address falls through to the later
  // rules.
  EXPECT_EQ(rules[3].dump(),
            R"({"ip_cidr":["203.0.113.7/32","2001:db8::5/128"],"network":"tcp","port":[443],)"
            R"("outbound":"karvo-direct"})");
  EXPECT_EQ(rules[3], ProfileBuilder::catalogDirectRule({"203.0.113.7/32", "2001:db8::5/128"}));
  EXPECT_EQ(rules[4].dump(), R"({"rule_set":["karvo-ru-ips"],"outbound":"karvo-direct"})");
  EXPECT_EQ(rules[5].dump(), R"({"domain_suffix":[".ru"],"outbound":"de-1","action":"route"})");
  EXPECT_EQ(rules[6]["outbound"], "auto");

  // Without NAT64 the tunnel has no IPv6 address: only the IPv4 direct ranges go in, as the
  // daemon's compiled rule set of them.
  EXPECT_EQ(route["rule_set"].dump(),
            R"([{"type":"local","tag":"karvo-ru-ips","format":"binary",)"
            R"("path":"/var/lib/ostrel/rule-sets/direct-ipv4.srs"}])");
  // The inline form of the same ranges, as earlier versions sent it: the list's IPv4 prefixes.
  const Json inlineSets = ProfileBuilder::ruDirectRuleSets(false);
  ASSERT_EQ(inlineSets.size(), 1u);
  EXPECT_EQ(inlineSets[0]["type"], "inline");
  EXPECT_EQ(inlineSets[0]["tag"], "karvo-ru-ips");
  const Json& cidrs = inlineSets[0]["rules"][0]["ip_cidr"];
  // Built separately from the full list: a colon occurs in IPv6 prefixes and not in IPv4 ones, so
  // it serves as the filter.
  std::vector<std::string> expected;
  for (std::string_view prefix : ruDirectPrefixes()) {
    if (prefix.find(':') == std::string_view::npos) expected.emplace_back(prefix);
  }
  // Guards the comparison that follows, as two empty lists would be equal as well.
  ASSERT_GT(expected.size(), 1000u);
  EXPECT_EQ(cidrs, Json(expected));

  EXPECT_EQ(config["inbounds"][0]["exclude_package"], Json::array({"com.example.bank"}));
  // The template's own sections never reach the configuration.
  EXPECT_EQ(config["log"].dump(), R"({"level":"warn"})");
  EXPECT_EQ(config["dns"]["servers"].size(), 2u);
  EXPECT_EQ(config["experimental"].size(), 1u);
  const Json& outbounds = config["outbounds"];
  // The template's ten outbounds and the appended karvo-direct. The indexes that follow are
  // template positions: 2 is de-1, 3 is nl-1 and 5 is ss-1.
  ASSERT_EQ(outbounds.size(), 11u);
  EXPECT_EQ(outbounds.back().dump(), R"({"type":"direct","tag":"karvo-direct"})");
  EXPECT_FALSE(outbounds[2].contains("domain_resolver"));
  EXPECT_FALSE(outbounds[2]["tls"].contains("certificate_path"));
  EXPECT_FALSE(outbounds[3].contains("bind_interface"));
  EXPECT_FALSE(outbounds[5].contains("routing_mark"));
}

// An IPv6-only network cannot reach an IPv4 literal directly, so those servers are mapped into the
// prefix. Host names and IPv6 literals must come through unchanged.
TEST(ProfileBuilderBuild, Nat64RewritesIpv4ServersAndBootstrapDns) {
  Json config =
      ProfileBuilder().build(manifestWith(realisticTemplate()), {}, "s", {}, kWellKnown, false);
  const Json& outbounds = config["outbounds"];
  EXPECT_EQ(outbounds[2]["server"], "64:ff9b::cb00:7105");  // 203.0.113.5
  EXPECT_EQ(outbounds[3]["server"], "nl.example.test");     // host name kept
  EXPECT_EQ(outbounds[4]["server"], "2001:db8::7");         // IPv6 kept
  EXPECT_EQ(outbounds[5]["server"], "64:ff9b::c633:6414");  // 198.51.100.20
  EXPECT_EQ(config["dns"]["servers"][1]["server"], "64:ff9b::101:101");
  EXPECT_EQ(config["dns"]["servers"][0]["server"], "1.1.1.1");
  EXPECT_FALSE(config["route"].contains("rule_set"));
  // Two sniff rules, the DNS rule and the template's two: an empty catalog list adds no rule of
  // its own.
  EXPECT_EQ(config["route"]["rules"].size(), 5u);
  // On an IPv6-only network the tunnel takes IPv6 as well, and with it the rule set that holds
  // the IPv6 direct ranges too.
  EXPECT_EQ(config["inbounds"][0]["address"],
            Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
  const Json withRanges =
      ProfileBuilder().build(manifestWith(realisticTemplate()), {}, "s", {}, kWellKnown, true);
  EXPECT_EQ(withRanges["route"]["rule_set"].dump(),
            R"([{"type":"local","tag":"karvo-ru-ips","format":"binary",)"
            R"("path":"/var/lib/ostrel/rule-sets/direct-ipv4-ipv6.srs"}])");
  // The daemon's test build keeps its files under its root.
  const ProfileBuilder labBuilder("/tmp/lab/helper-root");
  const Json underRoot =
      labBuilder.build(manifestWith(realisticTemplate()), {}, "s", {}, kWellKnown, true);
  EXPECT_EQ(underRoot["route"]["rule_set"][0]["path"],
            "/tmp/lab/helper-root/var/lib/ostrel/rule-sets/direct-ipv4-ipv6.srs");
  // The inline form: the IPv4 prefixes, then the IPv6 ones merged (RuDirect tests that the merge
  // covers the same addresses).
  const Json inlineSets = ProfileBuilder::ruDirectRuleSets(true);
  const Json& cidrs = inlineSets[0]["rules"][0]["ip_cidr"];
  Json expected = Json::array();
  for (std::string_view prefix : ruDirectIpv4Prefixes()) expected.push_back(prefix);
  for (const std::string& prefix : ruDirectIpv6Merged()) expected.push_back(prefix);
  // Makes sure the IPv6 part is present, as an empty merge would leave the comparison below true
  // with the IPv4 prefixes alone.
  ASSERT_GT(ruDirectIpv6Merged().size(), 1000u);
  EXPECT_EQ(cidrs, expected);
}

// Which TCP ports the sniff rule covers, by the template's rules: sniffing waits for the client's
// first bytes, so it stays off every port where no rule needs what it finds.
TEST(ProfileBuilderBuild, TcpIsSniffedOnlyWhereARuleNeedsIt) {
  const Json p = proxy("p");
  // Port 53 is in each row, for the hijack-dns rule. A rule that matches on a domain, protocol or
  // client adds its own ports; with no port, a port_range or a port that is not a number, it adds
  // 80 and 443 instead. The ports come out sorted: 8443 and 443 from one rule and 8080 from
  // another give 53, 443, 8080, 8443. In the logical row the domain sits in a nested rule, yet the
  // outer port 8443 counts.
  const struct {
    const char* name;
    Json rules;
    Json ports;
  } cases[] = {
      {"no rules", nullptr, {53}},
      {"address and port rules only",
       {{{"ip_cidr", {"10.0.0.0/8"}}, {"port", 8443}, {"outbound", "p"}},
        {{"network", "udp"}, {"outbound", "p"}}},
       {53}},
      {"a domain rule on any port", {{{"domain", {"a.test"}}, {"outbound", "p"}}}, {53, 80, 443}},
      {"a domain rule on its own ports",
       {{{"domain_suffix", {".test"}}, {"port", {8443, 443}}, {"outbound", "p"}},
        {{"domain_keyword", {"x"}}, {"port", 8080}, {"outbound", "p"}}},
       {53, 443, 8080, 8443}},
      {"a port range counts as any port",
       {{{"domain_regex", {"^a"}}, {"port", 8443}, {"port_range", {"9000:9100"}},
         {"outbound", "p"}}},
       {53, 80, 443}},
      {"protocol and client rules", {{{"protocol", "tls"}, {"port", 993}, {"outbound", "p"}},
                                     {{"client", {"chromium"}}, {"port", 4443}, {"outbound", "p"}}},
       {53, 993, 4443}},
      {"a domain inside a logical rule",
       {{{"type", "logical"}, {"mode", "or"}, {"port", 8443},
         {"rules", {{{"ip_cidr", {"10.0.0.0/8"}}}, {{"domain", {"a.test"}}}}}, {"outbound", "p"}}},
       {53, 8443}},
      {"a domain rule with a port that is not a number",
       {{{"domain", {"a.test"}}, {"port", {"443"}}, {"outbound", "p"}}}, {53, 80, 443}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json route = {{"final", "p"}};
    // A null in the table stands for a route without a rules key, which the builder has to accept
    // too.
    if (!c.rules.is_null()) route["rules"] = c.rules;
    const Json config = ProfileBuilder().build(manifestWith(templ({p}, route)), {}, "s", {},
                                               std::nullopt, false);
    const Json& rules = config["route"]["rules"];
    ASSERT_GE(rules.size(), 3u);
    // UDP is judged on its first datagram and costs no wait: sniffed everywhere.
    EXPECT_EQ(rules[0].dump(), R"({"network":"udp","action":"sniff"})");
    EXPECT_EQ(rules[1], Json({{"network", "tcp"}, {"port", c.ports}, {"action", "sniff"}}));
    EXPECT_EQ(rules[2].dump(), R"({"protocol":"dns","action":"hijack-dns"})");
  }
}

// build applies the checks of validate and lets ProfileRejected reach the caller instead of
// returning a partial configuration. Here final "x" matches no outbound.
TEST(ProfileBuilderBuild, RefusalsPassThrough) {
  EXPECT_THROW((void)ProfileBuilder().build(manifestWith(templ({proxy("p")}, {{"final", "x"}})), {},
                                            "s", {}, std::nullopt, true),
               ProfileRejected);
}

}  // namespace
}  // namespace karvo
