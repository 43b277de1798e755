// Admission policy for core configurations. Each checked section is read again from its own text
// by the step that checks it; the first failing rule, in a fixed order, decides the message.
#include "policy/check_config.h"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_set>
#include <vector>

#include "policy/json_tokens.h"
#include "policy/text_forms.h"
#include "policy/utf8.h"

namespace ostrel {

namespace {

using json::Token;
using json::Tokenizer;

constexpr std::array<std::string_view, 7> kDeniedTopLevelKeys = {
    "services",     "ntp",       "certificate",       "certificate_providers",
    "http_clients", "endpoints", "network_namespaces"};
constexpr std::array<std::string_view, 2> kDeniedOutboundTypes = {"tor", "ssh"};
constexpr std::array<std::string_view, 3> kAllowedLogKeys = {"level", "disabled", "timestamp"};
constexpr std::array<std::string_view, 1> kAllowedExperimentalKeys = {"clash_api"};
constexpr std::array<std::string_view, 2> kAllowedClashAPIKeys = {"external_controller", "secret"};
constexpr std::array<std::string_view, 6> kAllowedDNSServerTypes = {"udp",   "tcp",  "tls",
                                                                    "https", "quic", "h3"};
constexpr std::array<std::string_view, 4> kDNSFilePathKeys = {
    "certificate_path", "client_certificate_path", "client_key_path", "protect_path"};
// Keys that make the core open something by path although their names do not end in "_path":
// "netns" (dial and listen fields) takes a network namespace name or a path such as
// /run/netns/NAME, which the core opens as root.
constexpr std::array<std::string_view, 1> kPathLikeKeys = {"netns"};

// The container spans of the document being checked, recorded when its top level is read; the
// checks of its sections step over nested values with it. One per checkConfig call and thread.
thread_local json::ContainerIndex* documentIndex = nullptr;

Error rejected(const std::string& text) {
  return Error("config rejected: " + text);
}

struct Member {
  std::string key;
  std::string_view raw;
};
using Members = std::vector<Member>;

// The label and a point before a key, or nothing at the top level.
std::string keyLabel(std::string_view label, const std::string& key) {
  if (label == "config") return key;
  return std::string(label) + "." + key;
}

bool lowercaseKeyChars(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Every section is a value of the top-level object, which was read (and so checked) completely;
// sections are therefore read again without checking their syntax a second time.
Result<Members> checkedObject(std::string_view raw, std::string_view label,
                              bool wellFormed = true) {
  const Error notObject = rejected(std::string(label) + " is not an object");
  Tokenizer tok(raw, wellFormed, documentIndex);
  if (tok.next() != Token::BeginObject) return notObject;
  Members members;
  // Exact duplicates: a linear search while the object is small, a set once it is not, so a
  // crafted object with many keys stays linear.
  std::unique_ptr<std::unordered_set<std::string>> seen;
  while (true) {
    Token t = tok.next();
    if (t == Token::EndObject) break;
    if (t != Token::String) return notObject;
    std::string key = tok.stringValue();
    if (!lowercaseKeyChars(key)) return rejected(keyLabel(label, key) + " is not a lowercase key");
    bool duplicate;
    if (seen) {
      duplicate = !seen->insert(key).second;
    } else {
      duplicate = std::any_of(members.begin(), members.end(),
                              [&](const Member& m) { return m.key == key; });
      if (members.size() >= 16) {
        seen = std::make_unique<std::unordered_set<std::string>>();
        for (const Member& m : members) seen->insert(m.key);
        seen->insert(key);
      }
    }
    if (duplicate) return rejected(keyLabel(label, key) + " is duplicated");
    std::string_view value;
    if (!tok.readValue(&value)) return notObject;
    members.push_back({std::move(key), value});
  }
  if (tok.next() != Token::End) return notObject;
  return members;
}

Result<std::vector<Members>> checkedList(std::string_view raw, std::string_view label) {
  const Error notList = rejected(std::string(label) + " is not a list of objects");
  Tokenizer tok(raw, true, documentIndex);
  std::vector<std::string_view> entries;
  Token first = tok.next();
  if (first == Token::BeginArray) {
    while (true) {
      std::string_view entry;
      Token t;
      if (!tok.readValue(&entry, &t)) {
        if (t == Token::EndArray) break;
        return notList;
      }
      entries.push_back(entry);
    }
  } else if (first != Token::Null) {
    return notList;
  }
  if (tok.next() != Token::End) return notList;
  std::vector<Members> list;
  list.reserve(entries.size());
  for (std::string_view entry : entries) {
    Result<Members> m = checkedObject(entry, label);
    if (!m) return m.error();
    list.push_back(std::move(m.value()));
  }
  return list;
}

const Member* findMember(const Members& members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// The member read as a JSON string; empty when missing, null or not a string.
std::string stringField(const Members& members, std::string_view name) {
  const Member* m = findMember(members, name);
  if (!m) return {};
  Tokenizer tok(m->raw);
  if (tok.next() != Token::String) return {};
  return tok.stringValue();
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

template <size_t N>
Result<Members> checkAllowedKeys(std::string_view raw, std::string_view label,
                                 const std::array<std::string_view, N>& allowed) {
  Result<Members> members = checkedObject(raw, label);
  if (!members) return members;
  std::vector<std::string_view> keys;
  for (const Member& m : members.value()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    if (!contains(allowed, key)) {
      return rejected(std::string(label) + "." + std::string(key) + " is not allowed");
    }
  }
  return members;
}

// Dotted-decimal IPv4 without leading zeros, the form the core's address parser takes.
bool parseIPv4(std::string_view text, std::array<int, 4>* out) {
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    (*out)[part++] = value;
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool loopbackHost(std::string_view host) {
  std::array<int, 4> v4{};
  if (parseIPv4(host, &v4)) return v4[0] == 127;
  if (host.find(':') == std::string_view::npos) return false;
  size_t zone = host.find('%');
  if (zone != std::string_view::npos) {
    if (zone + 1 == host.size()) return false;  // an empty zone is not an address
    host = host.substr(0, zone);
  }
  std::string text(host);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(addr.s6_addr, addr.s6_addr + 16, loopback)) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(addr.s6_addr, addr.s6_addr + 12, mapped) && addr.s6_addr[12] == 127;
}

// host:port with an IPv6 host in square brackets; the host must be a loopback address literal
// and the port non-empty.
bool listensOnLoopback(std::string_view raw) {
  Tokenizer tok(raw);
  if (tok.next() != Token::String) return false;
  const std::string value = tok.stringValue();
  std::string_view hostport(value);
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = hostport.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.empty() || port.find(']') != std::string_view::npos) return false;
  return loopbackHost(host);
}

MaybeError checkInlineRuleSets(std::string_view raw) {
  Result<std::vector<Members>> list = checkedList(raw, "route.rule_set");
  if (!list) return list.error();
  for (const Members& entry : list.value()) {
    if (stringField(entry, "type") != "inline") {
      return rejected("route.rule_set must be inline");
    }
  }
  return std::nullopt;
}

MaybeError checkExperimental(std::string_view raw) {
  Result<Members> experimental = checkAllowedKeys(raw, "experimental", kAllowedExperimentalKeys);
  if (!experimental) return experimental.error();
  const Member* clashAPI = findMember(experimental.value(), "clash_api");
  if (!clashAPI) return std::nullopt;
  Result<Members> api =
      checkAllowedKeys(clashAPI->raw, "experimental.clash_api", kAllowedClashAPIKeys);
  if (!api) return api.error();
  const Member* controller = findMember(api.value(), "external_controller");
  if (controller && !listensOnLoopback(controller->raw)) {
    return rejected(
        "experimental.clash_api.external_controller must be a loopback address with a port");
  }
  return std::nullopt;
}

// --- scanned subtrees -------------------------------------------------------------------------

// The C.UTF-8 locale gives towlower_l the Unicode case tables; created once and kept.
locale_t unicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Gets the key as written and its lower-case form; returns the key to report, or empty.
using Classifier = std::string (*)(std::string_view key, std::string_view lower);

std::string pathLikeKey(std::string_view key, std::string_view /*lower*/) {
  // Each listed name is five letters; folded forms take at most three bytes a letter.
  if (key.size() < 5 || key.size() > 15) return {};
  for (std::string_view name : kPathLikeKeys) {
    if (foldEqualsAscii(key, name)) return std::string(name);
  }
  return {};
}

std::string outboundFilePathKey(std::string_view key, std::string_view lower) {
  if (lower.size() >= 5 && lower.substr(lower.size() - 5) == "_path") return std::string(lower);
  return pathLikeKey(key, lower);
}

std::string dnsPathKey(std::string_view key, std::string_view lower) {
  for (std::string_view name : kDNSFilePathKeys) {
    if (foldEqualsAscii(key, name)) return std::string(name);
  }
  return pathLikeKey(key, lower);
}

// Per-object record of lower-cased keys. Keys of all open objects share one vector (objects nest,
// so their keys form a stack); an object with many keys gets a set as well.
struct Frame {
  bool object = false;
  size_t keyStart = 0;
  std::unique_ptr<std::unordered_set<std::string>> many;
};

constexpr std::array<bool, 256> makeStructural() {
  std::array<bool, 256> t{};
  t['{'] = t['}'] = t['['] = t[']'] = t['"'] = true;
  return t;
}
constexpr std::array<bool, 256> kStructural = makeStructural();

// Walks every object at any depth of a well-formed value: keys equal after lower-casing may not
// repeat within one object, and `classify` may refuse a key. The walk is a byte scan (the value
// was checked when the document was read); only keys are decoded.
MaybeError scanKeys(std::string_view raw, std::string_view label, Classifier classify,
                    bool checkDuplicates) {
  const std::string prefix = std::string(label) + ".";
  std::vector<Frame> frames;
  std::vector<std::string> keys;  // lower-cased keys of the open objects, innermost last
  size_t keyCount = 0;
  std::string written;
  const size_t n = raw.size();
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  while (i < n) {
    while (i < n && !kStructural[bytes[i]]) ++i;
    if (i >= n) break;
    const char c = raw[i];
    switch (c) {
      case '{':
      case '[': {
        Frame f;
        f.object = c == '{';
        f.keyStart = keyCount;
        frames.push_back(std::move(f));
        ++i;
        break;
      }
      case '}':
      case ']':
        if (frames.empty()) return rejected(std::string(label) + " is malformed");
        keyCount = frames.back().keyStart;
        frames.pop_back();
        ++i;
        break;
      case '"': {
        const size_t end = json::skipWellFormedString(raw, i);
        const std::string_view body = raw.substr(i + 1, end - i - 2);
        i = end;
        // A string is a key when it stands in an object and a colon follows it.
        size_t j = i;
        while (j < n && (raw[j] == ' ' || raw[j] == '\t' || raw[j] == '\n' || raw[j] == '\r')) ++j;
        if (frames.empty() || !frames.back().object || j >= n || raw[j] != ':') break;
        i = j + 1;
        bool plain = true;
        for (unsigned char b : body) {
          if (b == '\\' || b >= 0x80) {
            plain = false;
            break;
          }
        }
        std::string_view asWritten = body;
        if (!plain) {
          written = json::decodeString(body);
          asWritten = written;
        }
        if (keyCount == keys.size()) keys.emplace_back();
        std::string& lower = keys[keyCount];
        if (plain) {
          lower.assign(body);
          for (char& ch : lower) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
          }
        } else {
          lower = lowerCaseKey(asWritten);
        }
        if (checkDuplicates) {
          Frame& f = frames.back();
          bool duplicate = false;
          if (f.many) {
            duplicate = !f.many->insert(lower).second;
          } else {
            for (size_t k = f.keyStart; k < keyCount; ++k) {
              if (keys[k] == lower) {
                duplicate = true;
                break;
              }
            }
            if (!duplicate && keyCount - f.keyStart >= 16) {
              f.many = std::make_unique<std::unordered_set<std::string>>(
                  keys.begin() + static_cast<long>(f.keyStart),
                  keys.begin() + static_cast<long>(keyCount) + 1);
            }
          }
          if (duplicate) return rejected(prefix + firstChars(lower) + " is duplicated");
          ++keyCount;
        }
        std::string reported = classify(asWritten, lower);
        if (!reported.empty()) return rejected(prefix + reported + " is not allowed");
        break;
      }
      default:
        ++i;
        break;
    }
  }
  return std::nullopt;
}

MaybeError checkInbounds(std::string_view raw) {
  Result<std::vector<Members>> list = checkedList(raw, "inbounds");
  if (!list) return list.error();
  for (const Members& entry : list.value()) {
    std::string type = stringField(entry, "type");
    if (type != "tun") return rejected("inbound type " + quoted(type) + " is not allowed");
    if (findMember(entry, "platform")) return rejected("inbounds.platform is not allowed");
  }
  // The inbound's own sections are left to the core, but no key under them may make the core
  // enter a network namespace by path.
  return scanKeys(raw, "inbounds", pathLikeKey, false);
}

MaybeError checkDNS(std::string_view raw) {
  Result<Members> dns = checkedObject(raw, "dns");
  if (!dns) return dns.error();
  if (const Member* servers = findMember(dns.value(), "servers")) {
    Result<std::vector<Members>> list = checkedList(servers->raw, "dns.servers");
    if (!list) return list.error();
    for (const Members& entry : list.value()) {
      std::string type = stringField(entry, "type");
      if (!contains(kAllowedDNSServerTypes, type)) {
        return rejected("dns server type " + quoted(type) + " is not allowed");
      }
    }
  }
  return scanKeys(raw, "dns", dnsPathKey, true);
}

}  // namespace

std::string lowerCaseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    Utf8Step step = decodeUtf8(key, i);
    if (!step.valid) {
      appendUtf8(out, 0xfffd);
      ++i;
      continue;
    }
    char32_t lower = step.codePoint;
    if (locale_t loc = unicodeLocale()) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(step.codePoint), loc));
    }
    appendUtf8(out, lower);
    i += step.length;
  }
  return out;
}

bool foldEqualsAscii(std::string_view key, std::string_view target) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size()) {
    if (j >= target.size()) return false;
    Utf8Step step = decodeUtf8(key, i);
    if (!step.valid) return false;
    char32_t c = step.codePoint;
    if (c >= 'A' && c <= 'Z') {
      c += 32;
    } else if (c == 0x017f) {  // LATIN SMALL LETTER LONG S
      c = 's';
    } else if (c == 0x212a) {  // KELVIN SIGN
      c = 'k';
    }
    if (c != static_cast<unsigned char>(target[j])) return false;
    i += step.length;
    ++j;
  }
  return j == target.size();
}

MaybeError checkConfig(std::string_view content) {
  json::ContainerIndex index;
  documentIndex = &index;
  struct Reset {
    ~Reset() { documentIndex = nullptr; }
  } reset;
  Result<Members> top = checkedObject(content, "config", false);
  if (!top) return top.error();
  const Members& config = top.value();
  for (std::string_view denied : kDeniedTopLevelKeys) {
    if (findMember(config, denied)) return rejected(std::string(denied) + " is not allowed");
  }
  if (const Member* outbounds = findMember(config, "outbounds")) {
    Result<std::vector<Members>> list = checkedList(outbounds->raw, "outbounds");
    if (!list) return list.error();
    for (const Members& entry : list.value()) {
      std::string type = stringField(entry, "type");
      if (contains(kDeniedOutboundTypes, type)) {
        return rejected("outbound type " + quoted(type) + " is not allowed");
      }
    }
    if (MaybeError e = scanKeys(outbounds->raw, "outbounds", outboundFilePathKey, true)) return e;
  }
  if (const Member* route = findMember(config, "route")) {
    Result<Members> r = checkedObject(route->raw, "route");
    if (!r) return r.error();
    if (const Member* ruleSet = findMember(r.value(), "rule_set")) {
      if (MaybeError e = checkInlineRuleSets(ruleSet->raw)) return e;
    }
  }
  if (const Member* log = findMember(config, "log")) {
    Result<Members> l = checkAllowedKeys(log->raw, "log", kAllowedLogKeys);
    if (!l) return l.error();
  }
  if (const Member* experimental = findMember(config, "experimental")) {
    if (MaybeError e = checkExperimental(experimental->raw)) return e;
  }
  if (const Member* inbounds = findMember(config, "inbounds")) {
    if (MaybeError e = checkInbounds(inbounds->raw)) return e;
  }
  if (const Member* dns = findMember(config, "dns")) {
    if (MaybeError e = checkDNS(dns->raw)) return e;
  }
  return std::nullopt;
}

}  // namespace ostrel
