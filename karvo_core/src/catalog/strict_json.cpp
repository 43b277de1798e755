// Strict JSON decoding: surrogate and depth pre-scans on the raw text, then one SAX pass over
// nlohmann's RFC 8259 parser that builds the ordered tree, notes the first value defect in document
// order and any duplicate member name; the refusals are then raised in their fixed order.
#include "catalog/strict_json.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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

// Builds the ordered tree from SAX events. Member names are checked for duplicates per object:
// small objects by scanning their members, larger ones through a hash set per nesting level.
class StrictTreeBuilder {
 public:
  StrictTreeBuilder(int64_t maxSafeInteger, CatalogRefusal kind)
      : _max(maxSafeInteger), _kind(kind) {}

  bool null() { return _put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return _put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) {
    if (v > _max || v < -_max) _note(CatalogRefusal::number, "number is outside the safe range");
    return _put(Json(v)) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(_max)) {
      _note(CatalogRefusal::number, "number is outside the safe range");
    }
    return _put(Json(v)) != nullptr;
  }
  bool number_float(Json::number_float_t v, const Json::string_t& /*literal*/) {
    _note(CatalogRefusal::number, "number is not an integer");
    return _put(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return _put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t& /*v*/) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t /*elements*/) { return _open(Json::object()); }
  bool key(Json::string_t& name) {
    _checkDuplicate(name);
    _pendingKey = std::move(name);
    return true;
  }
  bool end_object() {
    _stack.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return _open(Json::array()); }
  bool end_array() {
    _stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    _parseErrorId = error.id;
    return false;
  }

  Json& root() { return _root; }
  const std::optional<Defect>& firstValueDefect() const { return _defect; }
  bool hasDuplicate() const { return _duplicate; }
  int parseErrorId() const { return _parseErrorId; }

 private:
  static constexpr size_t kLinearScanMembers = 16;
  using Members = Json::object_t::Container;

  void _note(CatalogRefusal kind, const char* message) {
    if (!_defect) _defect = Defect{kind, message};
  }

  bool _open(Json&& container) {
    // The new container sits one level below the innermost open one.
    if (_stack.size() + 1 > static_cast<size_t>(kMaxJsonDepth)) _note(_kind, "nested too deep");
    Json* slot = _put(std::move(container));
    _stack.push_back(slot);
    if (slot->is_object()) {
      if (_keyIndex.size() < _stack.size()) _keyIndex.resize(_stack.size());
      _keyIndex[_stack.size() - 1].clear();
    }
    return true;
  }

  // Appends a value to the innermost container (or makes it the root) and returns where it lives.
  // Only the innermost container grows while it is open, so pointers on the stack stay valid.
  Json* _put(Json&& value) {
    if (_stack.empty()) {
      _root = std::move(value);
      return &_root;
    }
    Json& top = *_stack.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Appended directly: duplicates are tracked separately, and the map's own insert would search
    // all members for every name.
    auto& members = static_cast<Members&>(top.get_ref<Json::object_t&>());
    members.emplace_back(std::move(_pendingKey), std::move(value));
    return &members.back().second;
  }

  void _checkDuplicate(const std::string& name) {
    const auto& members = static_cast<const Members&>(_stack.back()->get_ref<Json::object_t&>());
    auto& index = _keyIndex[_stack.size() - 1];
    if (members.size() < kLinearScanMembers) {
      for (const auto& member : members) {
        if (member.first == name) _duplicate = true;
      }
      return;
    }
    if (index.empty()) {
      for (const auto& member : members) index.insert(member.first);
    }
    if (!index.insert(name).second) _duplicate = true;
  }

  int64_t _max;
  CatalogRefusal _kind;
  Json _root;
  std::vector<Json*> _stack;
  std::vector<std::unordered_set<std::string>> _keyIndex;
  std::string _pendingKey;
  std::optional<Defect> _defect;
  bool _duplicate = false;
  int _parseErrorId = 0;
};

// Whether `token` is a JSON number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isJsonNumber(std::string_view token) {
  size_t i = 0;
  const size_t n = token.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The parser refuses numbers whose value overflows a double (1e400, or an integer of hundreds of
// digits) although they are valid JSON. Such a number is refused later as "not an integer" anyway,
// so this copy spells every number that cannot be an integer as 0.0 padded with blanks: the
// document keeps its validity, its positions and the class of every value.
std::string withFiniteNumbers(std::string_view text) {
  std::string out(text);
  bool inString = false;
  size_t i = 0;
  auto isNumberChar = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  while (i < out.size()) {
    const char c = out[i];
    if (inString) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (!isNumberChar(c)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && isNumberChar(out[end])) ++end;
    const std::string_view token(out.data() + i, end - i);
    size_t digitCount = 0;
    bool fractionOrExponent = false;
    for (char t : token) {
      if (t >= '0' && t <= '9') ++digitCount;
      if (t == '.' || t == 'e' || t == 'E') fractionOrExponent = true;
    }
    // 21 digits always exceed the unsigned 64-bit range, so the parser reads them as a double.
    if (isJsonNumber(token) && (fractionOrExponent || digitCount > 20)) {
      out.replace(i, 3, "0.0");
      for (size_t k = i + 3; k < end; ++k) out[k] = ' ';
    }
    i = end;
  }
  return out;
}

bool parseInto(StrictTreeBuilder& builder, std::string_view text) {
  return Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                         nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
}

constexpr int kNumberOverflowError = 406;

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
    const bool paired = n - next >= 6 && text[next] == '\\' && text[next + 1] == 'u' &&
                        [&] {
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

  // The parser would skip a leading byte order mark and take a NUL byte for the end of the input
  // (accepting "{}\0anything"). Neither is JSON white space, and a NUL is never valid JSON (not
  // even inside a string, where it must be escaped), so both are refused here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || text.find('\0') != std::string_view::npos) {
    throw CatalogRefused(kind, "the document is not valid JSON");
  }
  std::optional<StrictTreeBuilder> builder;
  builder.emplace(maxSafeInteger, kind);
  if (!parseInto(*builder, text)) {
    if (builder->parseErrorId() != kNumberOverflowError) {
      throw CatalogRefused(kind, "the document is not valid JSON");
    }
    const std::string finite = withFiniteNumbers(text);
    builder.emplace(maxSafeInteger, kind);
    if (!parseInto(*builder, finite)) throw CatalogRefused(kind, "the document is not valid JSON");
  }

  if (!builder->root().is_object()) throw CatalogRefused(kind, "the document is not an object");
  if (const auto& defect = builder->firstValueDefect()) {
    throw CatalogRefused(defect->kind, defect->message);
  }
  if (builder->hasDuplicate()) throw CatalogRefused(kind, "duplicate key in an object");
  return std::move(builder->root());
}

}  // namespace karvo
