// Admission of the catalog's template and assembly of the running configuration.
#include "engine/profile_builder.h"

#include <array>
#include <map>
#include <set>
#include <unordered_set>

#include "engine/ru_direct.h"
#include "network/ip_address.h"

namespace karvo {
namespace {

constexpr std::string_view kReservedTag = "karvo-direct";
constexpr std::string_view kRuRuleSetTag = "karvo-ru-ips";
constexpr std::string_view kBootstrapDns = "1.1.1.1";
// Where the daemon keeps the direct-range rule sets it compiles; its policy admits a local rule
// set at these paths only (the daemon's test build: under its root).
constexpr std::string_view kStagedRuleSetDir = "/var/lib/ostrel/rule-sets";
constexpr std::string_view kDirectIpv4RuleSet = "direct-ipv4.srs";
constexpr std::string_view kDirectDualRuleSet = "direct-ipv4-ipv6.srs";

constexpr std::array<std::string_view, 10> kAdmittedTypes{
    "selector", "urltest", "direct",      "block",     "vless",
    "vmess",    "trojan",  "shadowsocks", "hysteria2", "tuic"};
constexpr std::array<std::string_view, 6> kProxyTypes{"vless",       "vmess",     "trojan",
                                                      "shadowsocks", "hysteria2", "tuic"};

// Options that would let a catalog reach into the local machine (files, interfaces, marks).
constexpr std::array<std::string_view, 10> kRemovedKeys{
    "certificate_path", "key_path",       "config_path",    "executable_path", "data_directory",
    "system_interface", "interface_name", "bind_interface", "routing_mark",    "reuse_addr"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (std::string_view entry : set) {
    if (entry == value) return true;
  }
  return false;
}

bool isGroupType(std::string_view type) {
  return type == "selector" || type == "urltest";
}

std::string inQuotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A non-string value as it reads in a reason: its JSON text.
std::string valueInQuotes(const Json& value) {
  return value.is_string() ? inQuotes(value.get_ref<const std::string&>()) : inQuotes(value.dump());
}

Json sanitized(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (contains(kRemovedKeys, it.key())) continue;
      out.emplace(it.key(), sanitized(it.value()));
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sanitized(item));
    return out;
  }
  return value;
}

constexpr int kDnsPort = 53;
constexpr int kHttpPort = 80;
constexpr int kTlsPort = 443;

// Rule members the core can only match on what sniffing found: the domain (TLS server name,
// HTTP host, DNS question), the protocol and the client. Nested rules (a logical rule's "rules")
// are searched as well.
constexpr std::array<std::string_view, 7> kSniffedMembers{
    "domain", "domain_suffix", "domain_keyword", "domain_regex", "geosite", "protocol", "client"};

bool needsSniffing(const Json& rule) {
  if (rule.is_array()) {
    for (const Json& item : rule) {
      if (needsSniffing(item)) return true;
    }
    return false;
  }
  if (!rule.is_object()) return false;
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    if (contains(kSniffedMembers, it.key())) return true;
    if (it.key() == "rules" && needsSniffing(it.value())) return true;
  }
  return false;
}

// The ports a rule is limited to when it names them as "port" (one port or a list of ports);
// false when it names none or names them some other way (a range, a logical rule), which the
// caller then treats as any HTTP or TLS connection.
bool rulePorts(const Json& rule, std::vector<int>& out) {
  auto port = rule.find("port");
  if (port == rule.end()) return false;
  const Json list = port->is_array() ? *port : Json::array({*port});
  if (list.empty() || rule.contains("port_range") || rule.contains("invert")) return false;
  for (const Json& value : list) {
    if (!value.is_number_integer()) return false;
    const auto number = value.get<int64_t>();
    if (number < 1 || number > 65535) return false;
    out.push_back(static_cast<int>(number));
  }
  return true;
}

struct IndexEntry {
  std::string type;
  std::vector<std::string> members;  // for groups only
};

// One validation: the outbound index and the groups already shown to proxy traffic.
class Validation {
 public:
  AcceptedProfile run(const Json& templ) {
    AcceptedProfile accepted;
    acceptOutbounds(templ, accepted);
    accepted.route = acceptRoute(templ);
    return accepted;
  }

 private:
  void acceptOutbounds(const Json& templ, AcceptedProfile& accepted) {
    auto outbounds = templ.find("outbounds");
    if (outbounds == templ.end() || !outbounds->is_array() || outbounds->empty()) {
      throw ProfileRejected("the profile carries no outbounds");
    }
    for (const Json& outbound : *outbounds) {
      if (!outbound.is_object()) throw ProfileRejected("an outbound is not an object");
      auto tag = outbound.find("tag");
      if (tag == outbound.end() || !tag->is_string() ||
          tag->get_ref<const std::string&>().empty()) {
        throw ProfileRejected("an outbound has no tag");
      }
      const std::string& tagText = tag->get_ref<const std::string&>();
      if (tagText == kReservedTag) {
        throw ProfileRejected("outbound " + inQuotes(tagText) + " uses a tag reserved by the app");
      }
      auto type = outbound.find("type");
      if (type == outbound.end() || !type->is_string()) {
        throw ProfileRejected("outbound " + inQuotes(tagText) + " has no type");
      }
      const std::string& typeText = type->get_ref<const std::string&>();
      if (!contains(kAdmittedTypes, typeText)) {
        throw ProfileRejected("outbound " + inQuotes(tagText) + " has the unsupported type " +
                              inQuotes(typeText));
      }
      IndexEntry entry{typeText, {}};
      if (isGroupType(typeText)) {
        auto members = outbound.find("outbounds");
        bool ok = members != outbound.end() && members->is_array() && !members->empty();
        if (ok) {
          for (const Json& m : *members) ok = ok && m.is_string();
        }
        if (!ok) throw ProfileRejected("the group " + inQuotes(tagText) + " has no outbound list");
        for (const Json& m : *members) entry.members.push_back(m.get<std::string>());
      }
      // A later outbound with the same tag replaces the earlier one in the index only.
      index_[tagText] = std::move(entry);
      Json clean = sanitized(outbound);
      clean.erase("domain_resolver");
      accepted.outbounds.push_back(std::move(clean));
    }
  }

  Json acceptRoute(const Json& templ) {
    auto route = templ.find("route");
    if (route == templ.end() || !route->is_object()) {
      throw ProfileRejected("the profile carries no route");
    }
    auto final = route->find("final");
    if (final == route->end() || !final->is_string()) {
      throw ProfileRejected("the profile has no route.final");
    }
    const std::string& finalTag = final->get_ref<const std::string&>();
    requireProxying(finalTag, "route.final " + inQuotes(finalTag), {});

    Json accepted = Json::object();
    accepted["final"] = finalTag;
    auto rules = route->find("rules");
    if (rules == route->end() || rules->is_null()) return accepted;
    if (!rules->is_array()) throw ProfileRejected("route.rules is not a list");
    Json acceptedRules = Json::array();
    for (const Json& rule : *rules) acceptedRules.push_back(acceptRule(rule));
    accepted["rules"] = std::move(acceptedRules);
    return accepted;
  }

  Json acceptRule(const Json& rule) {
    if (!rule.is_object()) throw ProfileRejected("a route rule is not an object");
    if (rule.contains("rule_set")) throw ProfileRejected("a route rule uses rule_set");
    auto action = rule.find("action");
    if (action != rule.end() && !action->is_null() && *action != "route") {
      throw ProfileRejected("a route rule uses the action " + valueInQuotes(*action));
    }
    auto outbound = rule.find("outbound");
    if (outbound == rule.end() || !outbound->is_string()) {
      throw ProfileRejected("a route rule names no outbound");
    }
    const std::string& tag = outbound->get_ref<const std::string&>();
    requireProxying(tag, "the route rule outbound " + inQuotes(tag), {});
    return sanitized(rule);
  }

  // `seen` holds the groups on the path from the route target down to `tag`; each member walks
  // with its own copy, so a group reached along two paths is not mistaken for a cycle.
  void requireProxying(const std::string& tag, const std::string& label,
                       const std::set<std::string>& seen) {
    auto it = index_.find(tag);
    if (it == index_.end()) throw ProfileRejected(label + " is not one of the profile outbounds");
    const IndexEntry& entry = it->second;
    if (contains(kProxyTypes, entry.type)) return;
    if (!isGroupType(entry.type)) {
      throw ProfileRejected(label + " does not proxy traffic (type " + inQuotes(entry.type) + ")");
    }
    if (seen.count(tag)) throw ProfileRejected(label + " is part of a group cycle");
    // A group whose whole walk already succeeded cannot fail on another path: any cycle through
    // an ancestor of this path would have come back to the group itself during that walk. So a
    // shared group is walked once, which keeps deep shared groups from blowing up the walk.
    if (proxying_.count(tag)) return;
    std::set<std::string> withTag = seen;
    withTag.insert(tag);
    for (const std::string& member : entry.members) {
      requireProxying(member, "the group " + inQuotes(tag) + " member " + inQuotes(member),
                      withTag);
    }
    proxying_.insert(tag);
  }

  std::map<std::string, IndexEntry> index_;
  std::unordered_set<std::string> proxying_;
};

}  // namespace

AcceptedProfile ProfileBuilder::validate(const AppManifest& manifest) const {
  return Validation().run(manifest.profile().singbox);
}

Json ProfileBuilder::catalogDirectRule(const std::vector<std::string>& addresses) {
  Json rule = Json::object();
  rule["ip_cidr"] = addresses;
  rule["network"] = "tcp";
  rule["port"] = Json::array({443});
  rule["outbound"] = kReservedTag;
  return rule;
}

Json ProfileBuilder::ruDirectRuleSets(bool withIpv6) {
  const auto& prefixes = ruDirectIpv4Prefixes();
  const auto& ipv6 = ruDirectIpv6Merged();
  Json cidrs = Json::array();
  cidrs.get_ref<Json::array_t&>().reserve(prefixes.size() + (withIpv6 ? ipv6.size() : 0));
  for (std::string_view prefix : prefixes) cidrs.push_back(prefix);
  if (withIpv6) {
    for (const std::string& prefix : ipv6) cidrs.push_back(prefix);
  }

  Json rules = Json::array();
  rules.push_back(Json::object({{"ip_cidr", std::move(cidrs)}}));
  Json ruleSet = Json::object();
  ruleSet["type"] = "inline";
  ruleSet["tag"] = kRuRuleSetTag;
  ruleSet["rules"] = std::move(rules);
  return Json::array({std::move(ruleSet)});
}

std::string ProfileBuilder::stagedRuleSetPath(std::string_view daemonRoot, bool withIpv6) {
  std::string path(daemonRoot);
  path.append(kStagedRuleSetDir);
  path.push_back('/');
  path.append(withIpv6 ? kDirectDualRuleSet : kDirectIpv4RuleSet);
  return path;
}

Json ProfileBuilder::stagedRuleSets(std::string_view daemonRoot, bool withIpv6) {
  Json ruleSet = Json::object();
  ruleSet["type"] = "local";
  ruleSet["tag"] = kRuRuleSetTag;
  ruleSet["format"] = "binary";
  ruleSet["path"] = stagedRuleSetPath(daemonRoot, withIpv6);
  return Json::array({std::move(ruleSet)});
}

Json ProfileBuilder::sniffRules(const Json& templateRules) {
  std::set<int> tcpPorts{kDnsPort};
  if (templateRules.is_array()) {
    for (const Json& rule : templateRules) {
      if (!needsSniffing(rule)) continue;
      std::vector<int> ports;
      if (!rulePorts(rule, ports)) ports = {kHttpPort, kTlsPort};
      tcpPorts.insert(ports.begin(), ports.end());
    }
  }
  Json udp = Json::object();
  udp["network"] = "udp";
  udp["action"] = "sniff";
  Json tcp = Json::object();
  tcp["network"] = "tcp";
  tcp["port"] = Json(tcpPorts);
  tcp["action"] = "sniff";
  return Json::array({std::move(udp), std::move(tcp)});
}

Json ProfileBuilder::build(const AppManifest& manifest,
                           const std::vector<std::string>& catalogAddresses,
                           std::string_view clashSecret,
                           const std::vector<std::string>& excludedApps,
                           const std::optional<Nat64Prefix>& nat64Prefix, bool ruDirect,
                           uint16_t controlPort) const {
  return _build(manifest, catalogAddresses, clashSecret, excludedApps, nat64Prefix, ruDirect,
                controlPort,
                ruDirect ? stagedRuleSets(daemonRoot_, nat64Prefix.has_value()) : Json());
}

std::string ProfileBuilder::buildCompactText(const AppManifest& manifest,
                                             const std::vector<std::string>& catalogAddresses,
                                             std::string_view clashSecret,
                                             const std::vector<std::string>& excludedApps,
                                             const std::optional<Nat64Prefix>& nat64Prefix,
                                             bool ruDirect, uint16_t controlPort) const {
  return build(manifest, catalogAddresses, clashSecret, excludedApps, nat64Prefix, ruDirect,
               controlPort)
      .dump();
}

Json ProfileBuilder::_build(const AppManifest& manifest,
                            const std::vector<std::string>& catalogAddresses,
                            std::string_view clashSecret,
                            const std::vector<std::string>& excludedApps,
                            const std::optional<Nat64Prefix>& nat64Prefix, bool ruDirect,
                            uint16_t controlPort, Json ruleSets) const {
  AcceptedProfile accepted = validate(manifest);
  const std::string finalTag = accepted.route["final"].get<std::string>();

  if (nat64Prefix) {
    for (Json& outbound : accepted.outbounds) {
      auto server = outbound.find("server");
      if (server == outbound.end() || !server->is_string()) continue;
      const std::string& text = server->get_ref<const std::string&>();
      if (parseIpv4(text)) *server = synthesizeNat64(text, *nat64Prefix);
    }
  }

  Json config = Json::object();
  config["log"] = Json::object({{"level", "warn"}});

  Json remote = Json::object();
  remote["type"] = "https";
  remote["tag"] = "dns-remote";
  remote["server"] = "1.1.1.1";
  remote["detour"] = finalTag;
  Json bootstrap = Json::object();
  bootstrap["type"] = "udp";
  bootstrap["tag"] = "dns-bootstrap";
  bootstrap["server"] =
      nat64Prefix ? synthesizeNat64(kBootstrapDns, *nat64Prefix) : std::string(kBootstrapDns);
  Json dns = Json::object();
  dns["servers"] = Json::array({std::move(remote), std::move(bootstrap)});
  dns["final"] = "dns-remote";
  dns["strategy"] = "ipv4_only";
  config["dns"] = std::move(dns);

  Json tun = Json::object();
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  // IPv6 enters the tunnel only on an IPv6-only network (a NAT64 prefix was found). Elsewhere the
  // tunnel has no IPv6 address, and strict routing then makes IPv6 unreachable while connected:
  // the core's IPv6 policy rules send every packet that already has a source address (a socket
  // bound to the tunnel's address, the kernel's own late replies and resets) past the tunnel and
  // out of the physical link. IPv4 has no such gap.
  tun["address"] = nat64Prefix ? Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})
                               : Json::array({"172.19.0.1/30"});
  tun["auto_route"] = true;
  tun["strict_route"] = true;
  if (!excludedApps.empty()) tun["exclude_package"] = excludedApps;
  config["inbounds"] = Json::array({std::move(tun)});

  Json outbounds = Json::array();
  auto& outboundList = outbounds.get_ref<Json::array_t&>();
  outboundList.reserve(accepted.outbounds.size() + 1);
  for (Json& outbound : accepted.outbounds) outboundList.push_back(std::move(outbound));
  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = kReservedTag;
  outboundList.push_back(std::move(direct));
  config["outbounds"] = std::move(outbounds);

  auto templateRules = accepted.route.find("rules");
  Json rules = sniffRules(templateRules != accepted.route.end() ? *templateRules : Json());
  Json hijack = Json::object();
  hijack["protocol"] = "dns";
  hijack["action"] = "hijack-dns";
  rules.push_back(std::move(hijack));
  if (!catalogAddresses.empty()) rules.push_back(catalogDirectRule(catalogAddresses));
  if (ruDirect) {
    Json ruRule = Json::object();
    ruRule["rule_set"] = Json::array({kRuRuleSetTag});
    ruRule["outbound"] = kReservedTag;
    rules.push_back(std::move(ruRule));
  }
  if (templateRules != accepted.route.end()) {
    for (Json& rule : *templateRules) rules.push_back(std::move(rule));
  }

  Json route = Json::object();
  route["final"] = finalTag;
  if (ruDirect) route["rule_set"] = std::move(ruleSets);
  route["rules"] = std::move(rules);
  route["default_domain_resolver"] = "dns-bootstrap";
  route["auto_detect_interface"] = true;
  config["route"] = std::move(route);

  Json clashApi = Json::object();
  clashApi["external_controller"] = "127.0.0.1:" + std::to_string(controlPort);
  clashApi["secret"] = clashSecret;
  config["experimental"] = Json::object({{"clash_api", std::move(clashApi)}});
  return config;
}

}  // namespace karvo
