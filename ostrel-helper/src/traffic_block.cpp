// The daemon's block of traffic around the tunnel; see traffic_block.h.
#include "traffic_block.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "log.h"
#include "nft.h"
#include "os_error.h"
#include "policy/check_config.h"

namespace ostrel {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAnyTunnel = "tun*";
// Before the usual filter tables (priority 0), so that no accept of theirs comes first.
constexpr std::string_view kPriority = "-10";

// The one member of `object` whose name is `name` under case folding (the core matches names
// that way), or null when there is none. Two such members are an error: which one the core
// takes is not for the block to guess.
Result<const Json*> member(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!foldEqualsAscii(it.key(), name)) continue;
    if (found != nullptr) return Error("two members name " + std::string(name));
    found = &it.value();
  }
  return found;
}

// Interface names the rules can carry as they are: what ip(8) would make, within IFNAMSIZ.
bool plainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "lo" || name == "." || name == "..") {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool matchesName(const std::string& pattern, const char* name) {
  if (!pattern.empty() && pattern.back() == '*') {
    return std::string_view(name).rfind(std::string_view(pattern).substr(0, pattern.size() - 1),
                                        0) == 0;
  }
  return pattern == name;
}

// An existing interface of that name must be a TUN device (they have tun_flags): a name that
// belongs to the physical link would open the block on it.
MaybeError checkNotPhysical(const std::string& name) {
  if (name.back() == '*' || ::if_nametoindex(name.c_str()) == 0) return std::nullopt;
  struct stat st {};
  if (::stat(("/sys/class/net/" + name + "/tun_flags").c_str(), &st) == 0) return std::nullopt;
  return Error("interface " + name + " is not a tunnel");
}

NetPrefix prefixOf(int family, const char* address, int bits) {
  NetPrefix p;
  p.family = family;
  p.bits = bits;
  ::inet_pton(family, address, p.bytes.data());
  return p;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

std::vector<std::string> hostAddresses(const TunnelSide& tunnel, int family) {
  std::vector<std::string> out;
  for (const std::string& a : tunnel.addresses) {
    if ((a.find(':') == std::string::npos) == (family == AF_INET)) out.push_back(a);
  }
  return out;
}

MaybeError writeRecord(const std::string& path, const TunnelSide& tunnel) {
  const Json record{{"interfaces", tunnel.interfaces}, {"addresses", tunnel.addresses}};
  return replaceFile(path, record.dump() + "\n");
}

bool recordExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<TunnelSide> tunnelSideOf(std::string_view config) {
  const Json document = Json::parse(config.begin(), config.end(), nullptr, false);
  if (!document.is_object()) return Error("config is not an object");
  TunnelSide side;
  Result<const Json*> inbounds = member(document, "inbounds");
  if (!inbounds) return inbounds.error();
  if (inbounds.value() == nullptr || !inbounds.value()->is_array()) return side;
  for (const Json& inbound : *inbounds.value()) {
    if (!inbound.is_object()) continue;
    Result<const Json*> name = member(inbound, "interface_name");
    if (!name) return name.error();
    if (name.value() == nullptr || name.value()->is_null()) {
      side.interfaces.emplace_back(kAnyTunnel);
    } else {
      const std::string text = name.value()->is_string() ? name.value()->get<std::string>() : "";
      if (!plainInterfaceName(text)) {
        return Error("the tunnel's interface name " + name.value()->dump() + " cannot be used");
      }
      side.interfaces.push_back(text);
    }
    Result<const Json*> address = member(inbound, "address");
    if (!address) return address.error();
    if (address.value() == nullptr) continue;
    Json list = address.value()->is_array() ? *address.value() : Json::array({*address.value()});
    for (const Json& entry : list) {
      if (!entry.is_string()) continue;
      const std::string text = entry.get<std::string>();
      const std::string host = text.substr(0, text.find('/'));
      unsigned char bytes[16];
      const int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
      if (::inet_pton(family, host.c_str(), bytes) != 1) continue;
      char clean[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, bytes, clean, sizeof clean);
      side.addresses.emplace_back(clean);
    }
  }
  std::sort(side.interfaces.begin(), side.interfaces.end());
  side.interfaces.erase(std::unique(side.interfaces.begin(), side.interfaces.end()),
                        side.interfaces.end());
  return side;
}

std::string NetPrefix::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(bits);
}

bool NetPrefix::contains(const NetPrefix& other) const {
  if (family != other.family || bits > other.bits) return false;
  const int whole = bits / 8;
  if (!std::equal(bytes.begin(), bytes.begin() + whole, other.bytes.begin())) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (bytes[static_cast<size_t>(whole)] & mask) ==
         (other.bytes[static_cast<size_t>(whole)] & mask);
}

std::vector<NetPrefix> connectedNetworks(const std::vector<std::string>& tunnelNames) {
  std::vector<NetPrefix> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || (a->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (std::any_of(tunnelNames.begin(), tunnelNames.end(),
                    [&](const std::string& t) { return matchesName(t, a->ifa_name); })) {
      continue;
    }
    NetPrefix p;
    p.family = family;
    const size_t size = family == AF_INET ? 4 : 16;
    const auto* address = family == AF_INET
                              ? reinterpret_cast<const uint8_t*>(
                                    &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                              : reinterpret_cast<const uint8_t*>(
                                    &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    const auto* mask = family == AF_INET
                           ? reinterpret_cast<const uint8_t*>(
                                 &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr)
                           : reinterpret_cast<const uint8_t*>(
                                 &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
    for (size_t i = 0; i < size; ++i) {
      p.bytes[i] = address[i] & mask[i];
      p.bits += __builtin_popcount(mask[i]);
    }
    if (family == AF_INET6 && p.bytes[0] == 0xfe && (p.bytes[1] & 0xc0) == 0x80) continue;
    out.push_back(p);
  }
  ::freeifaddrs(list);
  return outermost(std::move(out));
}

std::vector<NetPrefix> outermost(std::vector<NetPrefix> networks) {
  std::vector<NetPrefix> out;
  // Widest first: a network is kept only when no kept one holds it.
  std::stable_sort(networks.begin(), networks.end(),
                   [](const NetPrefix& a, const NetPrefix& b) { return a.bits < b.bits; });
  for (const NetPrefix& n : networks) {
    if (std::none_of(out.begin(), out.end(), [&](const NetPrefix& k) { return k.contains(n); })) {
      out.push_back(n);
    }
  }
  return out;
}

std::string blockScript(const BlockPlan& plan) {
  std::vector<std::string> tunnels;
  for (const std::string& name : plan.tunnel.interfaces) tunnels.push_back("\"" + name + "\"");
  if (tunnels.empty()) tunnels.push_back("\"" + std::string(kAnyTunnel) + "\"");
  // Link-local and link-scope ranges, then the connected networks (a default route's "network"
  // is no LAN); a fixed range may hold a connected network or lie inside one, so all are merged.
  std::vector<NetPrefix> lan{prefixOf(AF_INET, "169.254.0.0", 16),
                             prefixOf(AF_INET, "224.0.0.0", 24),
                             prefixOf(AF_INET, "255.255.255.255", 32),
                             prefixOf(AF_INET6, "fe80::", 10), prefixOf(AF_INET6, "ff02::", 16)};
  for (const NetPrefix& n : plan.lan) {
    if (n.bits > 0) lan.push_back(n);
  }
  std::vector<std::string> lan4;
  std::vector<std::string> lan6;
  for (const NetPrefix& n : outermost(std::move(lan))) {
    (n.family == AF_INET ? lan4 : lan6).push_back(n.text());
  }
  const std::string tun = quotedList(tunnels);
  std::ostringstream s;
  s << "table inet ostrel\n"
       "delete table inet ostrel\n"
       "table inet ostrel {\n"
       // What may leave outside the tunnel on any interface, to the link only.
       "  chain link {\n"
       "    udp sport 68 udp dport 67 accept\n"
       "    udp sport 546 udp dport 547 accept\n"
       "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, "
       "mld-listener-report, mld2-listener-report } accept\n"
       // Names are asked through the tunnel only, even of a resolver on the LAN.
       "    meta l4proto { tcp, udp } th dport 53 drop\n"
    << "    ip daddr " << quotedList(lan4) << " accept\n"
    << "    ip6 daddr " << quotedList(lan6) << " accept\n"
    << "  }\n"
       "  chain output {\n"
    << "    type filter hook output priority " << kPriority << "; policy drop;\n"
    << "    oifname \"lo\" accept\n"
    << "    oifname " << tun << " accept\n"
    << "    socket cgroupv2 level " << plan.core.level << " \"" << plan.core.nftPath
    << "\" accept\n"
    << "    jump link\n"
       "  }\n"
       // What other machines and containers route through this one leaves the same way.
       "  chain forward {\n"
    << "    type filter hook forward priority " << kPriority << "; policy drop;\n"
    << "    oifname " << tun << " accept\n"
    << "    jump link\n"
       "  }\n";
  const std::vector<std::string> own4 = hostAddresses(plan.tunnel, AF_INET);
  const std::vector<std::string> own6 = hostAddresses(plan.tunnel, AF_INET6);
  // The tunnel's own addresses answer only from inside it: a probe from the LAN (a SYN/ACK that
  // would draw a reset, an ARP request) learns nothing of the tunnel.
  s << "  chain input {\n"
    << "    type filter hook input priority " << kPriority << "; policy accept;\n";
  if (!own4.empty()) s << "    iifname != " << tun << " ip daddr " << quotedList(own4) << " drop\n";
  if (!own6.empty()) {
    s << "    iifname != " << tun << " ip6 daddr " << quotedList(own6) << " drop\n";
  }
  s << "  }\n"
       "}\n"
       "table arp ostrel\n"
       "delete table arp ostrel\n";
  if (!own4.empty()) {
    s << "table arp ostrel {\n"
         "  chain input {\n"
      << "    type filter hook input priority " << kPriority << "; policy accept;\n"
      << "    arp operation request arp daddr ip " << quotedList(own4) << " drop\n"
      << "  }\n"
         "}\n";
  }
  return s.str();
}

std::string unblockScript() {
  return "table inet ostrel\n"
         "delete table inet ostrel\n"
         "table arp ostrel\n"
         "delete table arp ostrel\n";
}

TrafficBlock::TrafficBlock(Options options) : options_(std::move(options)) {}

MaybeError TrafficBlock::_install(const TunnelSide& tunnel) {
  for (const std::string& name : tunnel.interfaces) {
    if (MaybeError e = checkNotPhysical(name)) return e;
  }
  Result<CoreCgroup> group = prepareCoreCgroup(options_.cgroupName);
  if (!group) return Error::wrap("core control group", group.error());
  TunnelSide side = tunnel;
  if (side.interfaces.empty()) side.interfaces.emplace_back(kAnyTunnel);
  BlockPlan plan{side, group.value(), connectedNetworks(side.interfaces)};
  std::string script = blockScript(plan);
  // nftables takes the group by its id when the rules are loaded: a group made anew (same
  // name, new folder) needs the rules loaded anew too.
  struct stat groupDir {};
  const uint64_t groupId = ::stat(group.value().dir.c_str(), &groupDir) == 0
                               ? static_cast<uint64_t>(groupDir.st_ino)
                               : 0;
  // The same block over again (a restart of the tunnel on the same network): it is in place.
  if (holding_ && script == script_ && groupId == groupId_ && groupId != 0) return std::nullopt;
  if (MaybeError e = runNftScript(script)) return Error::wrap("nftables", *e);
  holding_ = true;
  procsFile_ = group.value().procsFile;
  script_ = std::move(script);
  groupId_ = groupId;
  return std::nullopt;
}

MaybeError TrafficBlock::hold(const TunnelSide& tunnel) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!options_.enabled) {
    if (!toldDisabled_) {
      logLine("karvo-helper: test daemon outside a named network namespace: not blocking");
      toldDisabled_ = true;
    }
    return std::nullopt;
  }
  // The record first: a daemon killed between the two steps then sets the block up again
  // rather than forgetting one that is in place.
  if (MaybeError e = writeRecord(options_.recordPath, tunnel)) return Error::wrap("record", *e);
  if (MaybeError e = _install(tunnel)) {
    if (!holding_) (void)::unlink(options_.recordPath.c_str());
    return e;
  }
  return std::nullopt;
}

MaybeError TrafficBlock::release() {
  std::lock_guard<std::mutex> lock(mu_);
  (void)::unlink(options_.recordPath.c_str());
  if (!holding_) return std::nullopt;
  if (MaybeError e = runNftScript(unblockScript())) return Error::wrap("nftables", *e);
  holding_ = false;
  script_.clear();
  return std::nullopt;
}

bool TrafficBlock::holding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holding_;
}

std::string TrafficBlock::coreProcsFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return holding_ ? procsFile_ : std::string();
}

std::string TrafficBlock::restore() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!options_.enabled || !recordExists(options_.recordPath)) return {};
  std::ifstream in(options_.recordPath);
  std::stringstream text;
  text << in.rdbuf();
  const Json record = Json::parse(text.str(), nullptr, false);
  TunnelSide tunnel;
  if (record.is_object()) {
    for (const Json& name : record.value("interfaces", Json::array())) {
      if (name.is_string() &&
          (plainInterfaceName(name.get<std::string>()) || name.get<std::string>() == kAnyTunnel)) {
        tunnel.interfaces.push_back(name.get<std::string>());
      }
    }
    for (const Json& address : record.value("addresses", Json::array())) {
      unsigned char bytes[16];
      if (!address.is_string()) continue;
      const std::string a = address.get<std::string>();
      if (::inet_pton(a.find(':') == std::string::npos ? AF_INET : AF_INET6, a.c_str(), bytes) ==
          1) {
        tunnel.addresses.push_back(a);
      }
    }
  }
  // An unreadable record still means a block was wanted: the block then takes any TUN device
  // for the tunnel's, which is as tight as the daemon can be without knowing it.
  if (MaybeError e = _install(tunnel)) {
    return "karvo-helper: the block of connections outside the tunnel could not be set up "
           "again: " +
           e->message();
  }
  return "karvo-helper: blocking connections outside the tunnel, as before the restart";
}

void TrafficBlock::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  // The core is gone: its group goes too (a block that stays names it only until the next
  // daemon sets the block up again with a new one).
  if (options_.enabled) removeCoreCgroup(options_.cgroupName);
  if (recordExists(options_.recordPath)) return;
  if (holding_) {
    if (MaybeError e = runNftScript(unblockScript())) {
      logLine("karvo-helper: remove the block: " + e->message());
    }
    holding_ = false;
    script_.clear();
  }
}

}  // namespace ostrel
