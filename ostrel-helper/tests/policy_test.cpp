// The configuration policy: every rule with its exact message, the order in which rules decide,
// and the network-namespace keys matched the way the core matches member names.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "policy/check_config.h"

namespace ostrel {
namespace {

// Each row flows through the table in one pass: config goes to verdict(), expected is compared
// with what comes back, and name labels the generated test. Rows are filled by position and the
// three fields share one type, so two swapped values would still compile and only show up as a
// failing test.
struct PolicyCase {
  // The naming lambda at the end of the table hands this to gtest, which needs it non-empty,
  // unique within the suite and made of ASCII letters, digits and underscores. A repeated name
  // aborts the whole test program at registration instead of failing one row.
  std::string name;
  // Raw document text, which need not be valid JSON or valid UTF-8: rows pass an empty string,
  // text after the closing brace and a key made of the single byte 0xFF. A plain literal ends at
  // its first zero byte, so a row holding one would need an explicit length.
  std::string config;
  std::string expected;  // empty: admitted
};

// Folds both outcomes of checkConfig into one string, so a single comparison covers admission and
// refusal. This relies on each refusal carrying a non-empty message, since an empty one would read
// as admitted.
std::string verdict(const std::string& config) {
  // No staged list is passed here, so rows that go through this helper run against the default
  // paths. The local rule set test calls checkConfig itself because it has to choose the list.
  MaybeError e = checkConfig(config);
  return e ? e->message() : "";
}

std::string controllerConfig(const std::string& value) {
  return R"({"experimental":{"clash_api":{"external_controller":)" + value + R"(,"secret":"s"}}})";
}

const std::string kLoopback =
    "config rejected: experimental.clash_api.external_controller must be a loopback address with "
    "a port";
// Expected for a rule set whose type is remote or absent. A rule_set that is not a list at all
// fails earlier with a message of its own, and a local rule set with a wrong path or format has
// separate texts, defined in the test further down.
const std::string kNotInlineOrStaged =
    "config rejected: route.rule_set must be inline or a rule set the daemon staged";
// Expected once the host has passed and something follows the colon. The spelling counts as well
// as the value: 0 and 65536 are out of range, but 09090 and 000009090 are refused for their
// leading zeros and +9090 for its sign, although each of them would parse to 9090. The limits 1
// and 65535 are themselves admitted.
const std::string kPortRange =
    "config rejected: experimental.clash_api.external_controller port must be from 1 to 65535";

// Holds no state, so rows cannot influence each other and may run in any order or alone. It exists
// to tie the row type to GetParam() and to give the test body and the instantiation a common suite
// name.
class PolicyTable : public ::testing::TestWithParam<PolicyCase> {};

// Compares whole messages, so the wording, the quoted key and its case are part of what is pinned.
// Rewording a refusal in the policy means changing the matching rows here too.
TEST_P(PolicyTable, DecidesWithTheExactMessage) {
  // The document is streamed after the comparison because the message alone does not show which
  // input led to it.
  EXPECT_EQ(verdict(GetParam().config), GetParam().expected) << GetParam().config;
}

// Many rows break two rules at once to pin which one decides. With ntp written before services,
// services is named, so denied top-level names follow the policy's order, not the document's; in
// log, output is named before zzz by byte order. Case is handled by depth: Tag directly in an
// outbound is refused as written, while Alpn inside tls is folded and reported as a duplicate
// alpn. Reported keys are cut, so 70 letters k come back as 64. Some literals are split after a
// hex escape because a following letter such as e would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Rules, PolicyTable,
    ::testing::Values(
        PolicyCase{"empty_object", "{}", ""}, PolicyCase{"whitespace_around", " \n{ }\t\r\n", ""},
        PolicyCase{"top_array", "[]", "config rejected: config is not an object"},
        PolicyCase{"trailing_text", "{} {}", "config rejected: config is not an object"},
        PolicyCase{"empty_input", "", "config rejected: config is not an object"},
        PolicyCase{"syntax_error_in_value", R"({"a":[1,]})",
                   "config rejected: config is not an object"},
        PolicyCase{"capital_key", R"({"Log":{}})", "config rejected: Log is not a lowercase key"},
        PolicyCase{"dash_key", R"({"a-b":1})", "config rejected: a-b is not a lowercase key"},
        PolicyCase{"dollar_key", R"({"$a":1})", "config rejected: $a is not a lowercase key"},
        PolicyCase{"empty_key", R"({"":1})", "config rejected:  is not a lowercase key"},
        PolicyCase{"escaped_key_decoded", R"({"\u0061":1})", ""},
        PolicyCase{"invalid_utf8_key", "{\"\xff\":1}",
                   "config rejected: \xEF\xBF\xBD is not a lowercase key"},
        PolicyCase{"duplicate_top", R"({"a":1,"a":2})", "config rejected: a is duplicated"},
        PolicyCase{"denied_in_table_order", R"({"ntp":{},"services":[]})",
                   "config rejected: services is not allowed"},
        PolicyCase{"denied_endpoints", R"({"endpoints":[]})",
                   "config rejected: endpoints is not allowed"},
        PolicyCase{"denied_network_namespaces", R"({"network_namespaces":[]})",
                   "config rejected: network_namespaces is not allowed"},
        PolicyCase{"unknown_top_key_admitted", R"({"anything_else":{"Any":[1]}})", ""},
        // log
        PolicyCase{"log_allowed", R"({"log":{"level":"info","disabled":false,"timestamp":true}})",
                   ""},
        PolicyCase{"log_output", R"({"log":{"level":"info","output":"/etc/passwd"}})",
                   "config rejected: log.output is not allowed"},
        PolicyCase{"log_byte_order", R"({"log":{"zzz":1,"output":"x"}})",
                   "config rejected: log.output is not allowed"},
        PolicyCase{"log_not_object", R"({"log":[]})", "config rejected: log is not an object"},
        PolicyCase{"log_capital_key", R"({"log":{"Level":"x"}})",
                   "config rejected: log.Level is not a lowercase key"},
        PolicyCase{"log_duplicate", R"({"log":{"level":"a","level":"b"}})",
                   "config rejected: log.level is duplicated"},
        // experimental
        PolicyCase{"experimental_cache_file", R"({"experimental":{"cache_file":{}}})",
                   "config rejected: experimental.cache_file is not allowed"},
        PolicyCase{"clash_api_external_ui", R"({"experimental":{"clash_api":{"external_ui":"x"}}})",
                   "config rejected: experimental.clash_api.external_ui is not allowed"},
        PolicyCase{"clash_api_not_object", R"({"experimental":{"clash_api":1}})",
                   "config rejected: experimental.clash_api is not an object"},
        PolicyCase{"controller_v4", controllerConfig(R"("127.0.0.1:9090")"), ""},
        PolicyCase{"controller_v4_range", controllerConfig(R"("127.1.2.3:1024")"), ""},
        PolicyCase{"controller_port_top", controllerConfig(R"("127.0.0.1:65535")"), ""},
        PolicyCase{"controller_privileged_port", controllerConfig(R"("127.1.2.3:80")"), ""},
        PolicyCase{"controller_port_one", controllerConfig(R"("127.0.0.1:1")"), ""},
        PolicyCase{"controller_port_zero", controllerConfig(R"("127.0.0.1:0")"), kPortRange},
        PolicyCase{"controller_port_over", controllerConfig(R"("127.0.0.1:65536")"), kPortRange},
        PolicyCase{"controller_port_long", controllerConfig(R"("127.0.0.1:000009090")"), kPortRange},
        PolicyCase{"controller_port_zero_led", controllerConfig(R"("127.0.0.1:09090")"), kPortRange},
        PolicyCase{"controller_port_name", controllerConfig(R"("127.0.0.1:http")"), kPortRange},
        PolicyCase{"controller_port_signed", controllerConfig(R"("[::1]:+9090")"), kPortRange},
        PolicyCase{"controller_v6", controllerConfig(R"("[::1]:9090")"), ""},
        PolicyCase{"controller_v4_mapped", controllerConfig(R"("[::ffff:127.0.0.1]:9090")"), ""},
        PolicyCase{"controller_absent", R"({"experimental":{"clash_api":{"secret":"s"}}})", ""},
        PolicyCase{"controller_localhost", controllerConfig(R"("localhost:9090")"), kLoopback},
        PolicyCase{"controller_any", controllerConfig(R"("0.0.0.0:9090")"), kLoopback},
        PolicyCase{"controller_no_port", controllerConfig(R"("127.0.0.1")"), kLoopback},
        PolicyCase{"controller_empty_port", controllerConfig(R"("127.0.0.1:")"), kLoopback},
        PolicyCase{"controller_number", controllerConfig("9090"), kLoopback},
        PolicyCase{"controller_v6_unbracketed", controllerConfig(R"("::1:9090")"), kLoopback},
        PolicyCase{"controller_v6_other", controllerConfig(R"("[::2]:9090")"), kLoopback},
        PolicyCase{"controller_leading_zero", controllerConfig(R"("127.0.0.01:9090")"), kLoopback},
        PolicyCase{"controller_empty_zone", controllerConfig(R"("[::1%]:9090")"), kLoopback},
        PolicyCase{"controller_zone", controllerConfig(R"("[::1%lo]:9090")"), ""},
        // outbounds
        PolicyCase{"outbound_tor", R"({"outbounds":[{"type":"direct"},{"type":"tor"}]})",
                   R"(config rejected: outbound type "tor" is not allowed)"},
        PolicyCase{"outbound_ssh", R"({"outbounds":[{"type":"ssh"}]})",
                   R"(config rejected: outbound type "ssh" is not allowed)"},
        PolicyCase{"outbound_without_type", R"({"outbounds":[{"tag":"x"}]})", ""},
        PolicyCase{"outbounds_null", R"({"outbounds":null})", ""},
        PolicyCase{"outbounds_entry_null", R"({"outbounds":[null]})",
                   "config rejected: outbounds is not an object"},
        PolicyCase{"outbounds_object", R"({"outbounds":{}})",
                   "config rejected: outbounds is not a list of objects"},
        PolicyCase{"outbound_nested_certificate_path",
                   R"({"outbounds":[{"type":"vless","tls":{"Certificate_Path":"/etc/shadow"}}]})",
                   "config rejected: outbounds.certificate_path is not allowed"},
        PolicyCase{"outbound_ech_config_path",
                   R"({"outbounds":[{"tls":{"ech":{"config_path":"/x"}}}]})",
                   "config rejected: outbounds.config_path is not allowed"},
        PolicyCase{"outbound_bare_path_suffix", R"({"outbounds":[{"x":{"_path":1}}]})",
                   "config rejected: outbounds._path is not allowed"},
        PolicyCase{"outbound_transport_path_admitted",
                   R"({"outbounds":[{"transport":{"type":"ws","path":"/ws"}}]})", ""},
        PolicyCase{"outbound_case_duplicate_nested",
                   R"({"outbounds":[{"tls":{"Alpn":["h2"],"alpn":["h3"]}}]})",
                   "config rejected: outbounds.alpn is duplicated"},
        PolicyCase{"outbound_case_duplicate_first_level", R"({"outbounds":[{"Tag":1,"tag":2}]})",
                   "config rejected: outbounds.Tag is not a lowercase key"},
        PolicyCase{"outbound_unicode_case_duplicate",
                   "{\"outbounds\":[{\"x\":{\"\xC3\x84\":1,\"\xC3\xA4\":2}}]}",
                   "config rejected: outbounds.\xC3\xA4 is duplicated"},
        PolicyCase{"outbound_duplicate_cut_to_64",
                   R"({"outbounds":[{"x":{")" + std::string(70, 'K') + R"(":1,")" +
                       std::string(70, 'k') + R"(":2}}]})",
                   "config rejected: outbounds." + std::string(64, 'k') + " is duplicated"},
        PolicyCase{"outbound_type_escaped", R"({"outbounds":[{"type":"t\u006fr"}]})",
                   R"(config rejected: outbound type "tor" is not allowed)"},
        PolicyCase{"outbound_type_key_escaped", R"({"outbounds":[{"ty\u0070e":"ssh"}]})",
                   R"(config rejected: outbound type "ssh" is not allowed)"},
        PolicyCase{"outbound_type_not_a_string", R"({"outbounds":[{"type":["tor"]}]})", ""},
        PolicyCase{"outbound_nested_type_is_not_the_entry_type",
                   R"({"outbounds":[{"tls":{"type":"tor"}},{"x":[{"type":"ssh"}]}]})", ""},
        PolicyCase{"outbound_later_entry_shape_before_type",
                   R"({"outbounds":[{"type":"tor"},{"Tag":1}]})",
                   "config rejected: outbounds.Tag is not a lowercase key"},
        PolicyCase{"outbound_array_entry", R"({"outbounds":[{"type":"direct"},[]]})",
                   "config rejected: outbounds is not an object"},
        PolicyCase{"outbound_first_denied_type_in_entry_order",
                   R"({"outbounds":[{},{"type":"ssh"},{"type":"tor"}]})",
                   R"(config rejected: outbound type "ssh" is not allowed)"},
        PolicyCase{"outbounds_before_route",
                   R"({"route":{"rule_set":[{"type":"remote"}]},"outbounds":[{"type":"tor"}]})",
                   R"(config rejected: outbound type "tor" is not allowed)"},
        // route
        PolicyCase{"rule_set_remote", R"({"route":{"rule_set":[{"type":"remote","url":"x"}]}})",
                   kNotInlineOrStaged},
        PolicyCase{"rule_set_without_type", R"({"route":{"rule_set":[{"tag":"x"}]}})",
                   kNotInlineOrStaged},
        PolicyCase{
            "rule_set_inline",
            R"({"route":{"rule_set":[{"type":"inline","rules":[{"ip_cidr":["10.0.0.0/8"]}]}]}})",
            ""},
        PolicyCase{"rule_set_not_list", R"({"route":{"rule_set":{}}})",
                   "config rejected: route.rule_set is not a list of objects"},
        PolicyCase{"route_capital_key", R"({"route":{"Rules":[]}})",
                   "config rejected: route.Rules is not a lowercase key"},
        PolicyCase{"route_dhcp_lease_files", R"({"route":{"dhcp_lease_files":["/etc/shadow"]}})",
                   "config rejected: route.dhcp_lease_files is not allowed"},
        PolicyCase{"route_dhcp_lease_files_empty", R"({"route":{"dhcp_lease_files":[]}})",
                   "config rejected: route.dhcp_lease_files is not allowed"},
        // inbounds
        PolicyCase{"inbound_tun", R"({"inbounds":[{"type":"tun","auto_route":true}]})", ""},
        PolicyCase{"inbound_mixed", R"({"inbounds":[{"type":"mixed"}]})",
                   R"(config rejected: inbound type "mixed" is not allowed)"},
        PolicyCase{"inbound_without_type", R"({"inbounds":[{"tag":"x"}]})",
                   R"(config rejected: inbound type "" is not allowed)"},
        PolicyCase{"inbound_platform", R"({"inbounds":[{"type":"tun","platform":{}}]})",
                   "config rejected: inbounds.platform is not allowed"},
        // dns
        PolicyCase{"dns_udp", R"({"dns":{"servers":[{"type":"udp","server":"1.1.1.1"}]}})", ""},
        PolicyCase{"dns_local", R"({"dns":{"servers":[{"type":"local"}]}})",
                   R"(config rejected: dns server type "local" is not allowed)"},
        PolicyCase{"dns_without_type", R"({"dns":{"servers":[{"server":"1.1.1.1"}]}})",
                   R"(config rejected: dns server type "" is not allowed)"},
        PolicyCase{"dns_protect_path",
                   R"({"dns":{"servers":[{"type":"tls","tls":{"Protect_Path":"/x"}}]}})",
                   "config rejected: dns.protect_path is not allowed"},
        PolicyCase{"dns_kelvin_key_path",
                   "{\"dns\":{\"x\":{\"client_\xE2\x84\xAA"
                   "ey_path\":\"/x\"}}}",
                   "config rejected: dns.client_key_path is not allowed"},
        PolicyCase{"dns_other_path_admitted", R"({"dns":{"x":{"other_path":"/x"}}})", ""},
        // Under dns.servers every "_path" key is a file the core would open, at any depth.
        PolicyCase{"dns_server_ech_config_path",
                   R"({"dns":{"servers":[{"type":"tls","server":"1.1.1.1","tls":{"enabled":true,)"
                   R"("ech":{"enabled":true,"config_path":"/etc/shadow"}}}]}})",
                   "config rejected: dns.config_path is not allowed"},
        PolicyCase{"dns_server_key_path_any_case",
                   R"({"dns":{"servers":[{"type":"https","tls":{"Key_Path":"/k"}}]}})",
                   "config rejected: dns.key_path is not allowed"},
        PolicyCase{"dns_server_escaped_member_name",
                   R"({"dns":{"\u0073ervers":[{"type":"quic","x":{"a_path":"/k"}}]}})",
                   "config rejected: dns.a_path is not allowed"},
        PolicyCase{"dns_server_path_alone_admitted",
                   R"({"dns":{"servers":[{"type":"https","path":"/dns-query"}]}})", ""},
        PolicyCase{"dns_rule_process_path_admitted",
                   R"({"dns":{"rules":[{"process_path":["/usr/bin/x"],"server":"a"}],)"
                   R"("servers":[{"type":"udp","tag":"a"}]}})",
                   ""},
        PolicyCase{"dns_path_key_after_servers_admitted",
                   R"({"dns":{"servers":[{"type":"udp"}],"x":{"other_path":"/x"}}})", ""},
        PolicyCase{"dns_not_object", R"({"dns":[]})", "config rejected: dns is not an object"},
        // keys that open a network namespace by path
        PolicyCase{"outbound_netns",
                   R"({"outbounds":[{"type":"direct","netns":"/proc/1/ns/net"}]})",
                   "config rejected: outbounds.netns is not allowed"},
        PolicyCase{"outbound_netns_long_s", "{\"outbounds\":[{\"x\":{\"NETN\xC5\xBF\":\"/x\"}}]}",
                   "config rejected: outbounds.netns is not allowed"},
        PolicyCase{"dns_netns", R"({"dns":{"servers":[{"type":"udp","netns":"x"}]}})",
                   "config rejected: dns.netns is not allowed"},
        PolicyCase{"inbound_netns", R"({"inbounds":[{"type":"tun","netns":"/run/netns/x"}]})",
                   "config rejected: inbounds.netns is not allowed"},
        PolicyCase{"inbound_nested_netns", R"({"inbounds":[{"type":"tun","x":{"NetNS":"/x"}}]})",
                   "config rejected: inbounds.netns is not allowed"},
        PolicyCase{"netns_as_value_admitted", R"({"outbounds":[{"tag":"netns"}]})", ""},
        // A refused key deep in a section is found while the document is read but decides only
        // in that section's turn, after every earlier rule.
        PolicyCase{"key_scan_after_later_syntax_error", R"({"outbounds":[{"a_path":1}],"b":[1,]})",
                   "config rejected: config is not an object"},
        PolicyCase{"key_scan_after_later_entry_shape", R"({"outbounds":[{"x":{"a_path":1}},null]})",
                   "config rejected: outbounds is not an object"},
        PolicyCase{"key_scan_after_later_outbound_type",
                   R"({"outbounds":[{"x":{"a_path":1}},{"type":"tor"}]})",
                   R"(config rejected: outbound type "tor" is not allowed)"},
        PolicyCase{"dns_key_scan_after_outbounds",
                   R"({"dns":{"x":{"netns":1}},"outbounds":[{"type":"ssh"}]})",
                   R"(config rejected: outbound type "ssh" is not allowed)"},
        PolicyCase{"dns_key_scan_after_inbounds",
                   R"({"dns":{"x":{"netns":1}},"inbounds":[{"type":"mixed"}]})",
                   R"(config rejected: inbound type "mixed" is not allowed)"},
        PolicyCase{"first_refused_key_in_document_order",
                   R"({"outbounds":[{"x":{"b_path":1,"netns":2}},{"c_path":3}]})",
                   "config rejected: outbounds.b_path is not allowed"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// A local rule set names a file the core opens as root: only the daemon's staged files, by their
// exact path, in the binary format and with no other key, are admitted; every near miss is not.
TEST(Policy, LocalRuleSetOnlyAtAStagedPathInBinaryFormat) {
  // The /root prefix makes these paths differ from the installed ones used at the end of the test,
  // so the first rows pass only if checkConfig really consults the list it is given. The trailing
  // slash matters to the rows: dir + "/direct-ipv4.srs" is meant to produce a double slash. The
  // test creates none of these files, so the rows turn on the text of the paths.
  const std::string dir = "/root/var/lib/ostrel/rule-sets/";
  // Two entries, each admitted by its own row, show that the whole list is searched and not just
  // its first element.
  const std::vector<std::string> staged{dir + "direct-ipv4.srs", dir + "direct-ipv4-ipv6.srs"};
  // Builds a route with one rule set around the given members. The tag and its comma come first,
  // so members must be non-empty, must not start with a comma and must not repeat tag. The empty
  // rules list belongs to route, where it is admitted; the same key inside the rule set is what
  // one of the rows expects to be refused.
  const auto config = [](const std::string& members) {
    return R"({"route":{"rule_set":[{"tag":"r",)" + members + R"(}],"rules":[]}})";
  };
  // The path goes between the quotes without any escaping, which lets one row supply its own \/
  // sequences. Rows that add a member after this text start with a comma, and rows that put one
  // before it end with a comma.
  const auto local = [](const std::string& path) {
    return R"("type":"local","format":"binary","path":")" + path + "\"";
  };
  // Covers more than a path outside the list: an absent path and a path given as a list holding a
  // staged name get the same text, so only a string can match.
  const std::string pathRule =
      "config rejected: route.rule_set local path must be a rule set the daemon staged";
  // Both rows that expect this use a staged path, so nothing but the format can refuse them. One
  // names another format and one leaves it out, which shows that binary is required and not
  // assumed.
  const std::string formatRule = "config rejected: route.rule_set local format must be binary";
  // The type value is compared with its case intact, unlike nested key names. "Local" is therefore
  // not treated as local, and it gets the same answer as remote even with a staged path and the
  // binary format.
  const std::string& typeRule = kNotInlineOrStaged;
  // Each pair holds the members and the expected message, empty for admitted. The path is compared
  // as decoded text without being normalised: dir + "../rule-sets/direct-ipv4.srs" leads back to
  // the same file and is still refused. The rows with an extra Path or path keep a staged path as
  // well, so they show that the key rules decide even when the local rule set is otherwise
  // acceptable.
  const std::pair<std::string, std::string> cases[] = {
      {local(staged[0]), ""},
      {local(staged[1]), ""},
      // The same path written with escapes is the same string to the core.
      {local(R"(\/root\/var\/lib\/ostrel\/rule-sets\/direct-ipv4.srs)"), ""},
      // A link to the staged file, or another spelling of its path, is another path.
      {local("/home/u/link-to-direct-ipv4.srs"), pathRule},
      {local(dir + "../rule-sets/direct-ipv4.srs"), pathRule},
      {local(dir + "/direct-ipv4.srs"), pathRule},
      {local(staged[0] + ".stamp"), pathRule},
      {local("direct-ipv4.srs"), pathRule},
      {R"("type":"local","format":"binary")", pathRule},
      {R"("type":"local","format":"binary","path":[")" + staged[0] + "\"]", pathRule},
      {R"("type":"local","format":"source","path":")" + staged[0] + "\"", formatRule},
      {R"("type":"local","path":")" + staged[0] + "\"", formatRule},
      {local(staged[0]) + R"(,"rules":[])", "config rejected: route.rule_set.rules is not allowed"},
      {R"("Path":"/x",)" + local(staged[0]),
       "config rejected: route.rule_set.Path is not a lowercase key"},
      {R"("path":"/x",)" + local(staged[0]), "config rejected: route.rule_set.path is duplicated"},
      {R"("type":"remote","format":"binary","url":"https://example.test/r.srs")", typeRule},
      {R"("type":"Local","format":"binary","path":")" + staged[0] + "\"", typeRule},
  };
  // These rows have no names, so the members are streamed to identify a failing one. EXPECT_EQ
  // lets the loop carry on, so one mismatch does not hide the rows after it.
  for (const auto& [members, expected] : cases) {
    MaybeError e = checkConfig(config(members), staged);
    EXPECT_EQ(e ? e->message() : "", expected) << members;
  }
  // Nothing staged (the daemon could not compile them): no local rule set at all.
  MaybeError none = checkConfig(config(local(staged[0])), {});
  // An explicitly empty list is not the same as an omitted one: here a path that was admitted
  // above is refused, while the call below, with no second argument, admits an installed path. The
  // path message is expected, not the type message, because local remains a recognised type.
  EXPECT_EQ(none ? none->message() : "", pathRule);
  // Without a list, the installed daemon's paths.
  MaybeError installed = checkConfig(config(local("/var/lib/ostrel/rule-sets/direct-ipv4.srs")));
  // The streamed text is evaluated only when the expectation fails, that is, when installed holds
  // an error. On success there is nothing to dereference and message() is not called.
  EXPECT_FALSE(installed) << installed->message();
}

TEST(Policy, DeepNestingIsRefusedNotACrash) {
  // The brackets balance, 20000 opened and 20000 closed, so the document is well formed and depth
  // is the only ground for refusing it. A reader that recursed once per bracket without a limit
  // could run out of stack here. The nesting sits under a key with no rule of its own, so no other
  // message can come first.
  std::string deep =
      R"({"outbounds":[{"x":)" + std::string(20000, '[') + std::string(20000, ']') + "}]}";
  // Too much depth gives the same text as a syntax error, so a caller cannot tell the two apart by
  // the message.
  EXPECT_EQ(verdict(deep), "config rejected: config is not an object");
}

// Checks duplicate detection in both directions on a large object: 2000 different keys must not
// collide, and one real repeat at the very end must still be found. A false match among the
// earlier keys would name another key and fail the comparison.
TEST(Policy, ManyKeysInOneObjectStayDistinct) {
  std::string config = R"({"outbounds":[{"x":{)";
  // Gives k0 to k1999, each followed by a comma because one more member comes after the loop.
  // Names such as k1, k19 and k199 are prefixes of k1999, so the keys must be compared in full.
  for (int i = 0; i < 2000; ++i) config += "\"k" + std::to_string(i) + "\":1,";
  // Differs from the loop's last key only in case. It sits below the first level of the entry,
  // where a capital is folded and not refused, so the expected message names k1999 in lower case.
  config += R"("K1999":2}}]})";
  EXPECT_EQ(verdict(config), "config rejected: outbounds.k1999 is duplicated");
}

TEST(Policy, CaseHelpers) {
  // Lowering goes beyond ASCII: the bytes C3 84 are U+00C4 and become C3 A4, U+00E4. The
  // underscore has no case and stays.
  EXPECT_EQ(lowerCaseKey("ABC_\xC3\x84"), "abc_\xC3\xA4");
  // The byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, which takes three bytes. The result
  // is four bytes from an input of two, so a lowered key can be longer than the original.
  EXPECT_EQ(lowerCaseKey("a\xff"), "a\xEF\xBF\xBD");
  // C5 BF is U+017F, the long s, which folds to a plain s. Six bytes match five here, so comparing
  // byte lengths first would give the wrong answer.
  EXPECT_TRUE(foldEqualsAscii("NetN\xC5\xBF", "netns"));
  // E2 84 AA is U+212A, the Kelvin sign, which folds to k. It and the long s are the two
  // characters outside ASCII that fold to a single ASCII letter, so these two lines cover both.
  EXPECT_TRUE(foldEqualsAscii("\xE2\x84\xAA", "k"));
  // A prefix is no match in either direction: this line runs out of key too early, and the next
  // has a letter left over.
  EXPECT_FALSE(foldEqualsAscii("netn", "netns"));
  EXPECT_FALSE(foldEqualsAscii("netnss", "netns"));
}

}  // namespace
}  // namespace ostrel
