// Strict JSON decoding: surrogate and depth pre-scans on the raw text, then one pass of a strict
// RFC 8259 parser that builds the ordered tree, notes the first value defect in document order and
// any duplicate member name; the refusals are then raised in their fixed order.
#include "catalog/strict_json.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/utf8.h"

namespace karvo {
namespace {

using Json = nlohmann::ordered_json;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Value of the four hex digits at text[at..at+4), or -1 when one is not a hex digit.
int hex4(std::string_view text, size_t at) {
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    if (!isHex(c)) return -1;
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + digit;
  }
  return value;
}

struct Defect {
  CatalogRefusal kind;
  const char* message;
};

// Thrown inside the parser for any grammar violation; turned into "not valid JSON" at the top.
struct NotJson {};

// RFC 8259 parser that builds the ordered tree in one pass. It notes the first value defect in
// document order and any duplicate member name without stopping, since a syntax error later in the
// text outranks both. Recursion is bounded: the depth pre-scan runs first and admits at most
// kMaxJsonDepth levels. Numbers follow nlohmann's convention (non-negative integers unsigned,
// negative ones signed, everything else double); an integer beyond 64 bits reads as a double.
class StrictParser {
 public:
  StrictParser(std::string_view text, int64_t maxSafeInteger, CatalogRefusal kind)
      : _p(reinterpret_cast<const unsigned char*>(text.data())),
        _end(_p + text.size()),
        _max(maxSafeInteger),
        _kind(kind) {}

  Json parseDocument() {
    _skipWhiteSpace();
    Json root = _value(1);
    _skipWhiteSpace();
    if (_p != _end) throw NotJson{};
    return root;
  }

  const std::optional<Defect>& firstValueDefect() const { return _defect; }
  bool hasDuplicate() const { return _duplicate; }

 private:
  static constexpr size_t kLinearScanMembers = 16;
  using Members = Json::object_t::Container;

  void _note(CatalogRefusal kind, const char* message) {
    if (!_defect) _defect = Defect{kind, message};
  }

  void _skipWhiteSpace() {
    while (_p < _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
  }

  void _expect(unsigned char c) {
    if (_p >= _end || *_p != c) throw NotJson{};
    ++_p;
  }

  void _literal(std::string_view word) {
    if (static_cast<size_t>(_end - _p) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(_p), word.size()) != word) {
      throw NotJson{};
    }
    _p += word.size();
  }

  // `depth` is the depth of the value itself, the top-level value being at 1.
  Json _value(int depth) {
    if (_p >= _end) throw NotJson{};
    switch (*_p) {
      case '{':
        return _object(depth);
      case '[':
        return _array(depth);
      case '"':
        return Json(_string());
      case 't':
        _literal("true");
        return Json(true);
      case 'f':
        _literal("false");
        return Json(false);
      case 'n':
        _literal("null");
        return Json(nullptr);
      default:
        return _number();
    }
  }

  // Members and items are gathered on scratch stacks shared by all levels and moved into a
  // container of exactly their number when it closes. Growing the object's own vector instead
  // would copy every member's whole subtree on each reallocation, since the member type has a
  // const name and so no non-throwing move.
  Json _object(int depth) {
    if (depth > kMaxJsonDepth) _note(_kind, "nested too deep");
    ++_p;
    Json object = Json::object();
    _skipWhiteSpace();
    if (_p < _end && *_p == '}') {
      ++_p;
      return object;
    }
    const size_t base = _memberStack.size();
    std::unordered_set<std::string_view> index;
    const std::pair<std::string, Json>* indexed = nullptr;  // the stack storage `index` views
    for (;;) {
      if (_p >= _end || *_p != '"') throw NotJson{};
      _memberStack.emplace_back(_string(), Json());
      _checkDuplicate(base, index, indexed);
      _skipWhiteSpace();
      _expect(':');
      _skipWhiteSpace();
      Json value = _value(depth + 1);
      _memberStack[_memberStack.size() - 1].second = std::move(value);
      _skipWhiteSpace();
      if (_p < _end && *_p == ',') {
        ++_p;
        _skipWhiteSpace();
        continue;
      }
      _expect('}');
      break;
    }
    // Appended directly: the map's own insert would search all members for every name.
    auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
    members.reserve(_memberStack.size() - base);
    for (size_t i = base; i < _memberStack.size(); ++i) {
      members.emplace_back(std::move(_memberStack[i].first), std::move(_memberStack[i].second));
    }
    _memberStack.resize(base);
    return object;
  }

  // Whether the newest member's name repeats an earlier one of the object starting at `base`.
  // The set holds views of names on the stack; it is rebuilt when the stack has moved them.
  void _checkDuplicate(size_t base, std::unordered_set<std::string_view>& index,
                       const std::pair<std::string, Json>*& indexed) {
    const size_t last = _memberStack.size() - 1;
    const std::string& name = _memberStack[last].first;
    if (last - base < kLinearScanMembers) {
      for (size_t i = base; i < last; ++i) {
        if (_memberStack[i].first == name) _duplicate = true;
      }
      return;
    }
    if (_memberStack.data() != indexed) {
      index.clear();
      for (size_t i = base; i < last; ++i) index.insert(_memberStack[i].first);
      indexed = _memberStack.data();
    }
    if (!index.insert(name).second) _duplicate = true;
  }

  Json _array(int depth) {
    if (depth > kMaxJsonDepth) _note(_kind, "nested too deep");
    ++_p;
    Json array = Json::array();
    _skipWhiteSpace();
    if (_p < _end && *_p == ']') {
      ++_p;
      return array;
    }
    const size_t base = _itemStack.size();
    for (;;) {
      Json item = _value(depth + 1);
      _itemStack.push_back(std::move(item));
      _skipWhiteSpace();
      if (_p < _end && *_p == ',') {
        ++_p;
        _skipWhiteSpace();
        continue;
      }
      _expect(']');
      break;
    }
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(_itemStack.size() - base);
    for (size_t i = base; i < _itemStack.size(); ++i) items.push_back(std::move(_itemStack[i]));
    _itemStack.resize(base);
    return array;
  }

  unsigned _hex4() {
    if (_end - _p < 4) throw NotJson{};
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = _p[i];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = (c | 0x20) - 'a' + 10;
      } else {
        throw NotJson{};
      }
      value = value * 16 + digit;
    }
    _p += 4;
    return value;
  }

  static void _appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string starting at the opening quote; returns its decoded text (UTF-8).
  std::string _string() {
    ++_p;
    std::string out;
    for (;;) {
      // Copy the run of characters that need no attention in one go.
      const unsigned char* run = _p;
      while (_p < _end && *_p >= 0x20 && *_p < 0x80 && *_p != '"' && *_p != '\\') ++_p;
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(_p - run));
      if (_p >= _end) throw NotJson{};
      const unsigned char c = *_p;
      if (c == '"') {
        ++_p;
        return out;
      }
      if (c < 0x20) throw NotJson{};  // control characters must be escaped
      if (c >= 0x80) {
        const size_t length = detail::utf8SequenceLength(_p, _end);
        if (length == 0) throw NotJson{};
        out.append(reinterpret_cast<const char*>(_p), length);
        _p += length;
        continue;
      }
      // A backslash.
      if (_end - _p < 2) throw NotJson{};
      const unsigned char e = _p[1];
      _p += 2;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = _hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw NotJson{};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u') throw NotJson{};
            _p += 2;
            const unsigned low = _hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw NotJson{};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          _appendUtf8(out, cp);
          break;
        }
        default:
          throw NotJson{};
      }
    }
  }

  bool _digit() const { return _p < _end && *_p >= '0' && *_p <= '9'; }

  Json _number() {
    const unsigned char* start = _p;
    const bool negative = *_p == '-';
    if (negative) ++_p;
    if (!_digit()) throw NotJson{};
    uint64_t magnitude = 0;
    bool tooWide = false;  // more than 64 bits
    if (*_p == '0') {
      ++_p;
    } else {
      while (_digit()) {
        const uint64_t digit = *_p - '0';
        if (magnitude > (UINT64_MAX - digit) / 10) tooWide = true;
        magnitude = magnitude * 10 + digit;
        ++_p;
      }
    }
    bool integer = true;
    if (_p < _end && *_p == '.') {
      ++_p;
      if (!_digit()) throw NotJson{};
      while (_digit()) ++_p;
      integer = false;
    }
    if (_p < _end && (*_p == 'e' || *_p == 'E')) {
      ++_p;
      if (_p < _end && (*_p == '+' || *_p == '-')) ++_p;
      if (!_digit()) throw NotJson{};
      while (_digit()) ++_p;
      integer = false;
    }
    const uint64_t limit = static_cast<uint64_t>(_max);
    if (integer && !tooWide && !negative) {
      if (magnitude > limit) _note(CatalogRefusal::number, "number is outside the safe range");
      return Json(static_cast<Json::number_unsigned_t>(magnitude));
    }
    if (integer && !tooWide && magnitude <= uint64_t{1} << 63) {
      if (magnitude > limit) _note(CatalogRefusal::number, "number is outside the safe range");
      return Json(static_cast<Json::number_integer_t>(0 - magnitude));
    }
    _note(CatalogRefusal::number, "number is not an integer");
    // The value only matters to a caller of a document that is refused anyway; out-of-range
    // magnitudes (1e400) are valid JSON and read as infinity or zero.
    double value = 0;
    std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(_p), value);
    return Json(value);
  }

  const unsigned char* _p;
  const unsigned char* _end;
  int64_t _max;
  CatalogRefusal _kind;
  std::optional<Defect> _defect;
  bool _duplicate = false;
  std::vector<std::pair<std::string, Json>> _memberStack;
  std::vector<Json> _itemStack;
};

}  // namespace

void rejectLoneSurrogates(std::string_view text, CatalogRefusal kind) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return;
    if (text[i + 1] != 'u') {
      i += 2;  // an escaped backslash never starts an escape
      continue;
    }
    if (n - (i + 2) < 4) return;  // too short for an escape: the parser refuses the text
    const int value = hex4(text, i + 2);
    if (value < 0) {
      i += 2;
      continue;
    }
    if (value >= 0xDC00 && value <= 0xDFFF) {
      throw CatalogRefused(kind, "an unpaired surrogate escape");
    }
    if (value < 0xD800 || value > 0xDFFF) {
      i += 6;
      continue;
    }
    // A high surrogate: a low-surrogate escape must follow at once.
    const size_t next = i + 6;
    const bool paired = n - next >= 6 && text[next] == '\\' && text[next + 1] == 'u' && [&] {
      const int low = hex4(text, next + 2);
      return low >= 0xDC00 && low <= 0xDFFF;
    }();
    if (!paired) throw CatalogRefused(kind, "an unpaired surrogate escape");
    i += 12;
  }
}

namespace detail {

void rejectDeepNesting(std::string_view text, CatalogRefusal kind) {
  int depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= n) return;  // an unclosed string ends the scan
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) throw CatalogRefused(kind, "nested too deep");
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
    }
  }
}

}  // namespace detail

nlohmann::ordered_json decodeStrictObject(std::string_view text, int64_t maxSafeInteger,
                                          CatalogRefusal kind) {
  rejectLoneSurrogates(text, kind);
  detail::rejectDeepNesting(text, kind);

  // A leading byte order mark or a NUL byte is no JSON white space and no token: the parser
  // refuses both like any other stray byte.
  StrictParser parser(text, maxSafeInteger, kind);
  Json root;
  try {
    root = parser.parseDocument();
  } catch (const NotJson&) {
    throw CatalogRefused(kind, "the document is not valid JSON");
  }

  if (!root.is_object()) throw CatalogRefused(kind, "the document is not an object");
  if (const auto& defect = parser.firstValueDefect()) {
    throw CatalogRefused(defect->kind, defect->message);
  }
  if (parser.hasDuplicate()) throw CatalogRefused(kind, "duplicate key in an object");
  return root;
}

}  // namespace karvo
