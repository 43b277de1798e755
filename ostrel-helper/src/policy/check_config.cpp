// Admission policy for core configurations. The document is read and checked once, which also runs
// the key scans of the sections whose every key is checked; the other rules then read their
// sections again from the spans recorded on the way, stepping over nested values. The first
// failing rule, in a fixed order, decides the message.
#include "policy/check_config.h"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <deque>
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

// A member of a read object. The key views the document when it is written plainly, else its
// decoded form, which the member keeps.
struct Member {
  std::string_view key;
  std::string_view raw;
  std::shared_ptr<const std::string> decoded;
};
using Members = std::vector<Member>;

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The label and a point before a key, or nothing at the top level.
std::string keyLabel(std::string_view label, std::string_view key) {
  if (label == "config") return std::string(key);
  return std::string(label) + "." + std::string(key);
}

bool lowercaseKeyChars(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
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

// Under dns.servers the outbound rule holds as well: a server's TLS (certificate, key, ECH
// configuration) and dial fields name files the core would open as root. Elsewhere under dns a
// "_path" key may be a rule's match field (process_path), which names no file to open.
std::string dnsServerPathKey(std::string_view key, std::string_view lower) {
  std::string named = dnsPathKey(key, lower);
  if (!named.empty()) return named;
  return outboundFilePathKey(key, lower);
}

// Key checks of one section of the document (outbounds, dns or inbounds), fed that section's
// tokens while the document is read: keys equal after lower-casing may not repeat within one
// object, and `classify` may refuse a key. Only the first failure is kept; it is reported when
// the section's turn comes among the checks.
class KeyScan {
 public:
  KeyScan(std::string_view label, Classifier classify, bool checkDuplicates)
      : prefix_(std::string(label) + "."), classify_(classify), checkDuplicates_(checkDuplicates) {}

  // Keys anywhere inside the value of the section's own member `member` are judged by `classify`
  // in place of the section's classifier.
  void classifyInside(std::string_view member, Classifier classify) {
    subtreeMember_ = member;
    subtreeClassify_ = classify;
  }

  // An object or array opens; keys are only ever reported inside objects.
  void open() {
    if (failure_) return;
    Frame f;
    f.keyStart = keyCount_;
    f.inSubtree = subtreeNext_ || (!frames_.empty() && frames_.back().inSubtree);
    subtreeNext_ = false;
    frames_.push_back(std::move(f));
  }

  void close() {
    if (failure_) return;
    keyCount_ = frames_.back().keyStart;
    frames_.pop_back();
  }

  // `body` is the key between its quotes; `plain` when it has no escapes and is ASCII.
  void key(std::string_view body, bool plain) {
    if (failure_) return;
    std::string_view asWritten = body;
    if (!plain) {
      written_ = json::decodeString(body);
      asWritten = written_;
    }
    std::string_view lower = body;
    if (!plain) {
      lower = lowered_.emplace_back(lowerCaseKey(asWritten));
    } else if (std::any_of(body.begin(), body.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      std::string& copy = lowered_.emplace_back(body);
      for (char& ch : copy) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      lower = copy;
    }
    if (keyCount_ == keys_.size()) keys_.emplace_back();
    keys_[keyCount_] = lower;
    if (checkDuplicates_) {
      Frame& f = frames_.back();
      bool duplicate = false;
      if (f.many) {
        duplicate = !f.many->insert(lower).second;
      } else {
        for (size_t k = f.keyStart; k < keyCount_; ++k) {
          if (keys_[k] == lower) {
            duplicate = true;
            break;
          }
        }
        if (!duplicate && keyCount_ - f.keyStart >= 16) {
          f.many = std::make_unique<std::unordered_set<std::string_view>>(
              keys_.begin() + static_cast<long>(f.keyStart),
              keys_.begin() + static_cast<long>(keyCount_) + 1);
        }
      }
      if (duplicate) {
        failure_ = rejected(prefix_ + firstChars(lower) + " is duplicated");
        return;
      }
      ++keyCount_;
    }
    const bool inSubtree = frames_.back().inSubtree;
    // A key of the section's own object decides whether the next container is the subtree.
    if (frames_.size() == 1) subtreeNext_ = subtreeClassify_ && asWritten == subtreeMember_;
    std::string reported =
        inSubtree ? subtreeClassify_(asWritten, lower) : classify_(asWritten, lower);
    if (!reported.empty()) failure_ = rejected(prefix_ + reported + " is not allowed");
  }

  [[nodiscard]] const MaybeError& failure() const { return failure_; }

 private:
  // Keys of all open objects share one vector (objects nest, so their keys form a stack); an
  // object with many keys gets a set as well.
  struct Frame {
    size_t keyStart = 0;
    std::unique_ptr<std::unordered_set<std::string_view>> many;
    bool inSubtree = false;  // inside the value of subtreeMember_
  };

  std::string prefix_;
  Classifier classify_;
  bool checkDuplicates_;
  std::string_view subtreeMember_;
  Classifier subtreeClassify_ = nullptr;
  bool subtreeNext_ = false;
  std::vector<Frame> frames_;
  // Lower-cased keys of the open objects, innermost last: views of the document where the key
  // is written in lower case already, else of `lowered_`, which keeps them for the whole scan.
  std::vector<std::string_view> keys_;
  std::deque<std::string> lowered_;
  size_t keyCount_ = 0;
  std::string written_;
  MaybeError failure_;
};

// The entry rules of a list section (a list of objects or null; each entry an object with
// lowercase keys, none repeated) and the "type" of each entry, judged while the document is read
// with the same texts as reading the section again would give. The first entry that breaks a rule
// decides; failing that, the first refusal of `judgeType` in entry order.
class ListEntries {
 public:
  using TypeJudge = MaybeError (*)(const std::string& type);

  ListEntries(std::string label, TypeJudge judgeType)
      : label_(std::move(label)), judgeType_(judgeType) {}

  // The section's value begins with `first`.
  void begin(Token first) {
    if (first != Token::BeginArray && first != Token::Null) {
      fail(rejected(label_ + " is not a list of objects"));
    }
  }
  // A value begins right inside the list: an entry.
  void entry(Token first) {
    if (first != Token::BeginObject) {
      fail(rejected(label_ + " is not an object"));
      return;
    }
    keys_.clear();
    decoded_.clear();
    seen_.reset();
    type_.clear();
    typeNext_ = false;
  }
  // A member name of the current entry.
  void key(const Tokenizer& tok) {
    if (structure_) return;
    std::string_view key = tok.rawString();
    if (!tok.plainString()) key = decoded_.emplace_back(tok.stringValue());
    if (!lowercaseKeyChars(key)) {
      fail(rejected(keyLabel(label_, key) + " is not a lowercase key"));
      return;
    }
    bool duplicate;
    if (seen_) {
      duplicate = !seen_->insert(key).second;
    } else {
      duplicate = std::find(keys_.begin(), keys_.end(), key) != keys_.end();
      if (keys_.size() >= 16) {
        seen_ = std::make_unique<std::unordered_set<std::string_view>>(keys_.begin(), keys_.end());
        seen_->insert(key);
      }
    }
    if (duplicate) {
      fail(rejected(keyLabel(label_, key) + " is duplicated"));
      return;
    }
    keys_.push_back(key);
    typeNext_ = key == "type";
  }
  // The first token of a member value of the current entry.
  void value(const Tokenizer& tok, Token first) {
    if (typeNext_ && first == Token::String) type_ = tok.stringValue();
    typeNext_ = false;
  }
  // The current entry ends.
  void end() {
    if (structure_ || judged_) return;
    judged_ = judgeType_(type_);
  }

  [[nodiscard]] const MaybeError& failure() const { return structure_ ? structure_ : judged_; }

 private:
  void fail(Error e) {
    if (!structure_) structure_ = std::move(e);
  }

  std::string label_;
  TypeJudge judgeType_;
  MaybeError structure_;
  MaybeError judged_;
  std::vector<std::string_view> keys_;  // names of the current entry, in order
  std::deque<std::string> decoded_;     // names written with escapes or non-ASCII, decoded
  std::unique_ptr<std::unordered_set<std::string_view>> seen_;
  std::string type_;
  bool typeNext_ = false;
};

MaybeError judgeOutboundType(const std::string& type) {
  if (contains(kDeniedOutboundTypes, type)) {
    return rejected("outbound type " + ostrel::quoted(type) + " is not allowed");
  }
  return std::nullopt;
}

// The work done on the sections of the document while it is read.
struct SectionScans {
  SectionScans() { dns.classifyInside("servers", dnsServerPathKey); }

  KeyScan outbounds{"outbounds", outboundFilePathKey, true};
  KeyScan inbounds{"inbounds", pathLikeKey, false};
  KeyScan dns{"dns", dnsPathKey, true};
  ListEntries outboundEntries{"outbounds", judgeOutboundType};

  KeyScan* forSection(std::string_view key) {
    if (key == "outbounds") return &outbounds;
    if (key == "inbounds") return &inbounds;
    if (key == "dns") return &dns;
    return nullptr;
  }
  ListEntries* entriesOf(std::string_view key) {
    return key == "outbounds" ? &outboundEntries : nullptr;
  }
};

// Reads one value of the document with a checking tokenizer, feeding its containers and keys to
// `scan` and, for a list section, its entries to `entries`. Returns false on malformed input.
bool readScannedValue(Tokenizer& tok, KeyScan& scan, ListEntries* entries, std::string_view* raw) {
  const Token first = tok.next();
  const size_t start = tok.tokenStart();
  if (entries) entries->begin(first);
  switch (first) {
    case Token::Error:
    case Token::End:
    case Token::EndObject:
    case Token::EndArray:
      return false;
    case Token::BeginObject:
    case Token::BeginArray: {
      scan.open();
      const size_t outer = tok.depth() - 1;
      // Levels of a list section: the list itself, its entries, their member values.
      const size_t listLevel = outer + 1;
      const size_t entryLevel = outer + 2;
      if (first != Token::BeginArray) entries = nullptr;
      bool memberValueNext = false;
      while (tok.depth() > outer) {
        const Token t = tok.next();
        if (entries) {
          // The depth after the token: a container that opened counts at its own level.
          const size_t depth = tok.depth();
          const bool opened = t == Token::BeginObject || t == Token::BeginArray;
          const size_t level = opened ? depth - 1 : depth;
          if (t == Token::EndObject && depth == listLevel) {
            entries->end();  // only an entry's own closing brace leads back to the list
          } else if (level == listLevel && t != Token::EndArray) {
            entries->entry(t);
          } else if (level == entryLevel && t == Token::String && tok.isKey()) {
            entries->key(tok);
            memberValueNext = true;
          } else if (memberValueNext) {
            entries->value(tok, t);
            memberValueNext = false;
          }
        }
        switch (t) {
          case Token::BeginObject:
          case Token::BeginArray:
            scan.open();
            break;
          case Token::EndObject:
          case Token::EndArray:
            scan.close();
            break;
          case Token::String:
            if (tok.isKey()) scan.key(tok.rawString(), tok.plainString());
            break;
          case Token::Error:
          case Token::End:
            return false;
          default:
            break;
        }
      }
      break;
    }
    default:
      break;
  }
  *raw = tok.text().substr(start, tok.position() - start);
  return true;
}

// Every section is a value of the top-level object, which was read (and so checked) completely;
// sections are therefore read again without checking their syntax a second time. Reads the
// object into `members`, whose storage is reused.
MaybeError readObject(std::string_view raw, std::string_view label, Members& members,
                      bool wellFormed = true, SectionScans* scans = nullptr) {
  const auto notObject = [label] { return rejected(std::string(label) + " is not an object"); };
  members.clear();
  Tokenizer tok(raw, wellFormed, documentIndex);
  if (tok.next() != Token::BeginObject) return notObject();
  // Exact duplicates: a linear search while the object is small, a set once it is not, so a
  // crafted object with many keys stays linear.
  std::unique_ptr<std::unordered_set<std::string_view>> seen;
  while (true) {
    Token t = tok.next();
    if (t == Token::EndObject) break;
    if (t != Token::String) return notObject();
    std::string_view key = tok.rawString();
    std::shared_ptr<const std::string> decoded;
    if (!tok.plainString()) {
      decoded = std::make_shared<const std::string>(tok.stringValue());
      key = *decoded;
    }
    if (!lowercaseKeyChars(key)) return rejected(keyLabel(label, key) + " is not a lowercase key");
    bool duplicate;
    if (seen) {
      duplicate = !seen->insert(key).second;
    } else {
      duplicate = std::any_of(members.begin(), members.end(),
                              [&](const Member& m) { return m.key == key; });
      if (members.size() >= 16) {
        seen = std::make_unique<std::unordered_set<std::string_view>>();
        for (const Member& m : members) seen->insert(m.key);
        seen->insert(key);
      }
    }
    if (duplicate) return rejected(keyLabel(label, key) + " is duplicated");
    std::string_view value;
    KeyScan* scan = scans ? scans->forSection(key) : nullptr;
    ListEntries* entries = scans ? scans->entriesOf(key) : nullptr;
    if (!(scan ? readScannedValue(tok, *scan, entries, &value) : tok.readValue(&value))) {
      return notObject();
    }
    members.push_back({key, value, std::move(decoded)});
  }
  if (tok.next() != Token::End) return notObject();
  return std::nullopt;
}

Result<Members> checkedObject(std::string_view raw, std::string_view label) {
  Members members;
  if (MaybeError e = readObject(raw, label, members)) return std::move(*e);
  return members;
}

// A list of objects (or null): every entry is read as an object in turn, then handed to
// `visit`. The first entry that is not a well-formed object decides the result; failing that,
// the first refusal of `visit`.
template <typename Visit>
MaybeError checkEachEntry(std::string_view raw, std::string_view label, Visit visit) {
  const auto notList = [label] {
    return rejected(std::string(label) + " is not a list of objects");
  };
  Tokenizer tok(raw, true, documentIndex);
  Token first = tok.next();
  if (first == Token::Null) return tok.next() == Token::End ? MaybeError() : notList();
  if (first != Token::BeginArray) return notList();
  Members entry;
  MaybeError refused;
  while (true) {
    std::string_view text;
    Token t;
    if (!tok.readValue(&text, &t)) {
      if (t == Token::EndArray) break;
      return notList();
    }
    if (MaybeError e = readObject(text, label, entry)) return e;
    if (!refused) refused = visit(static_cast<const Members&>(entry));
  }
  if (tok.next() != Token::End) return notList();
  return refused;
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

// The controller's port: plain decimal without a leading zero, 1 to 65535, so that the status can
// name the port the core listens on (0 would let the kernel choose, a service name would be looked
// up). Privileged ports stay admitted: a core running as root may hold them, and nobody else can.
// The app picks a fresh port for every start.
constexpr uint32_t kMinControllerPort = 1;
constexpr uint32_t kMaxControllerPort = 65535;

bool controllerPortAdmitted(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= kMinControllerPort && value <= kMaxControllerPort;
}

// The port text of an external_controller value, when it is host:port with an IPv6 host in square
// brackets, the host a loopback address literal and the port non-empty.
std::optional<std::string> loopbackControllerPort(std::string_view raw) {
  Tokenizer tok(raw);
  if (tok.next() != Token::String) return std::nullopt;
  const std::string value = tok.stringValue();
  std::string_view hostport(value);
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = hostport.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = hostport.substr(colon + 1);
  if (port.empty() || port.find(']') != std::string_view::npos) return std::nullopt;
  if (!loopbackHost(host)) return std::nullopt;
  return std::string(port);
}

constexpr std::array<std::string_view, 4> kAllowedLocalRuleSetKeys = {"type", "tag", "format",
                                                                      "path"};

// Inline rule sets carry their rules in the document. A local one names a file the core opens as
// root and keeps watching, so only the daemon's own compiled files are admitted, by their exact
// path: the daemon wrote them in a folder only root can write, and the user chooses none of it.
// A remote one would make the core fetch rules from anywhere.
MaybeError checkRuleSets(std::string_view raw, const std::vector<std::string>& staged) {
  return checkEachEntry(raw, "route.rule_set", [&staged](const Members& entry) -> MaybeError {
    const std::string type = stringField(entry, "type");
    if (type == "inline") return std::nullopt;
    if (type != "local") {
      return rejected("route.rule_set must be inline or a rule set the daemon staged");
    }
    for (const Member& m : entry) {
      if (!contains(kAllowedLocalRuleSetKeys, m.key)) {
        return rejected("route.rule_set." + std::string(m.key) + " is not allowed");
      }
    }
    if (stringField(entry, "format") != "binary") {
      return rejected("route.rule_set local format must be binary");
    }
    const std::string path = stringField(entry, "path");
    if (path.empty() || std::find(staged.begin(), staged.end(), path) == staged.end()) {
      return rejected("route.rule_set local path must be a rule set the daemon staged");
    }
    return std::nullopt;
  });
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
  if (!controller) return std::nullopt;
  const std::optional<std::string> port = loopbackControllerPort(controller->raw);
  if (!port) {
    return rejected(
        "experimental.clash_api.external_controller must be a loopback address with a port");
  }
  if (!controllerPortAdmitted(*port)) {
    return rejected("experimental.clash_api.external_controller port must be from " +
                    std::to_string(kMinControllerPort) + " to " +
                    std::to_string(kMaxControllerPort));
  }
  return std::nullopt;
}

MaybeError checkInbounds(std::string_view raw, const KeyScan& scan) {
  MaybeError refused = checkEachEntry(raw, "inbounds", [](const Members& entry) -> MaybeError {
    std::string type = stringField(entry, "type");
    if (type != "tun") return rejected("inbound type " + ostrel::quoted(type) + " is not allowed");
    if (findMember(entry, "platform")) return rejected("inbounds.platform is not allowed");
    return std::nullopt;
  });
  if (refused) return refused;
  // The inbound's own sections are left to the core, but no key under them may make the core
  // enter a network namespace by path.
  return scan.failure();
}

MaybeError checkDNS(std::string_view raw, const KeyScan& scan) {
  Result<Members> dns = checkedObject(raw, "dns");
  if (!dns) return dns.error();
  if (const Member* servers = findMember(dns.value(), "servers")) {
    MaybeError refused =
        checkEachEntry(servers->raw, "dns.servers", [](const Members& entry) -> MaybeError {
          std::string type = stringField(entry, "type");
          if (!contains(kAllowedDNSServerTypes, type)) {
            return rejected("dns server type " + ostrel::quoted(type) + " is not allowed");
          }
          return std::nullopt;
        });
    if (refused) return refused;
  }
  return scan.failure();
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

std::vector<std::string> installedStagedRuleSets() {
  const std::string dir(kStagedRuleSetDir);
  return {dir + "/" + std::string(kDirectIpv4RuleSet), dir + "/" + std::string(kDirectDualRuleSet)};
}

MaybeError checkConfig(std::string_view content) {
  static const std::vector<std::string> installed = installedStagedRuleSets();
  return checkConfig(content, installed);
}

MaybeError checkConfig(std::string_view content, const std::vector<std::string>& stagedRuleSets) {
  json::ContainerIndex index;
  index.reserveFor(content.size());
  documentIndex = &index;
  struct Reset {
    ~Reset() { documentIndex = nullptr; }
  } reset;
  // The one checking read of the whole document; it also runs the key scans of the sections
  // whose every key is checked, to be reported in their turn below.
  SectionScans scans;
  Members config;
  if (MaybeError e = readObject(content, "config", config, false, &scans)) return e;
  for (std::string_view denied : kDeniedTopLevelKeys) {
    if (findMember(config, denied)) return rejected(std::string(denied) + " is not allowed");
  }
  if (findMember(config, "outbounds")) {
    // The list and its entries were judged while the document was read.
    if (const MaybeError& e = scans.outboundEntries.failure()) return e;
    if (const MaybeError& e = scans.outbounds.failure()) return e;
  }
  if (const Member* route = findMember(config, "route")) {
    Result<Members> r = checkedObject(route->raw, "route");
    if (!r) return r.error();
    if (const Member* ruleSet = findMember(r.value(), "rule_set")) {
      if (MaybeError e = checkRuleSets(ruleSet->raw, stagedRuleSets)) return e;
    }
    // The core reads these lease files as root to name local hosts.
    if (findMember(r.value(), "dhcp_lease_files")) {
      return rejected("route.dhcp_lease_files is not allowed");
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
    if (MaybeError e = checkInbounds(inbounds->raw, scans.inbounds)) return e;
  }
  if (const Member* dns = findMember(config, "dns")) {
    if (MaybeError e = checkDNS(dns->raw, scans.dns)) return e;
  }
  return std::nullopt;
}

}  // namespace ostrel
