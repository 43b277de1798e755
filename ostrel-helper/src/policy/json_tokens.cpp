// Streaming JSON token reader; see json_tokens.h.
#include "policy/json_tokens.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "policy/utf8.h"

namespace ostrel::json {

namespace {

// Bytes that end the fast run inside a string: the quote, the backslash, control characters and
// every non-ASCII byte (which only clears the "plain" mark).
constexpr std::array<uint8_t, 256> makeStringStops() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}
// The byte loops that finish the last few bytes read this table, so its stops must stay the same
// set that the wide comparisons detect; otherwise a byte's treatment would depend on its position
// in the text.
constexpr std::array<uint8_t, 256> kStringStops = makeStringStops();

#if defined(__SSE2__)

// Sixteen bytes at a time: the offset of the first byte at or after `i` that is a quote, a
// backslash, below 0x20 or above 0x7f (signed comparison puts the high bytes below 0x20 too).
inline size_t skipToStringStop(const unsigned char* s, size_t i, size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // The bound keeps each 16-byte load inside the text; a tail shorter than 16 bytes goes to the
  // table loop.
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the earliest
    // stop. With i = 32 and mask 0b1000, the result is 35.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
  while (i < n && !kStringStops[s[i]]) ++i;
  return i;
}

// The offset of the first quote or backslash at or after `i`.
inline size_t skipToQuoteOrBackslash(const unsigned char* s, size_t i, size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

#else

// Eight bytes at a time where SSE2 is missing.
inline uint64_t loadWord(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Nonzero exactly when some byte of `w` is zero: a 0x00 byte borrows to 0xff and keeps its high
// bit, while `~w` drops bytes that had the high bit already. The borrow can also flag a 0x01 byte
// just above a zero one, so callers may test the result for nonzero but must not read a position
// from it.
inline uint64_t zeroBytes(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// XOR with a repeated character turns matching bytes into zero for zeroBytes(). A word with any
// stop in it only ends the fast loop; the byte loop then finds the exact offset, because borrows
// make the flagged positions unreliable.
inline size_t skipToStringStop(const unsigned char* s, size_t i, size_t n) {
  while (i + 8 <= n) {
    const uint64_t w = loadWord(s + i);
    const uint64_t quote = zeroBytes(w ^ (kOnes * '"'));
    const uint64_t backslash = zeroBytes(w ^ (kOnes * '\\'));
    // Subtracting 0x20 sets the high bit of bytes below 0x20. Bytes from 0x80 up are masked out by
    // `~w` and caught by the separate `w & kHighs` term.
    const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    if ((quote | backslash | control | (w & kHighs)) != 0) break;
    i += 8;
  }
  while (i < n && !kStringStops[s[i]]) ++i;
  return i;
}

inline size_t skipToQuoteOrBackslash(const unsigned char* s, size_t i, size_t n) {
  while (i + 8 <= n) {
    const uint64_t w = loadWord(s + i);
    if ((zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\'))) != 0) break;
    i += 8;
  }
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

#endif

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Looks up the end of the container whose opening bracket is at `open`, or gives nullptr when it
// is not indexed. The key is the bracket's address, so `open` must point into the same buffer that
// was indexed. Although const, a hit moves `cursor_` just past the found span to speed up the next
// lookup.
const char* ContainerIndex::endOf(const char* open) const {
  // A few steps forward from the last hit find the next container of a sequential read; any other
  // lookup searches the whole index.
  const size_t n = spans_.size();
  for (size_t i = cursor_, stop = std::min(n, cursor_ + 8); i < stop; ++i) {
    if (spans_[i].first == open) {
      cursor_ = i + 1;
      return spans_[i].second;
    }
    // The spans are ordered by opening address, so once one lies beyond `open` no later one can
    // match.
    if (spans_[i].first > open) break;
  }
  // The null second member sorts before any real end pointer, so the search lands on the span that
  // starts at `open` if there is one.
  auto it = std::lower_bound(spans_.begin(), spans_.end(),
                             std::make_pair(open, static_cast<const char*>(nullptr)));
  if (it == spans_.end() || it->first != open) return nullptr;
  cursor_ = static_cast<size_t>(it - spans_.begin()) + 1;
  return it->second;
}

// Callers must have moved `pos_` past the closing bracket first, since that position is recorded
// as the container's end, one past its last byte.
void Tokenizer::closeContainer() {
  const size_t depth = stack_.size();
  stack_.pop_back();
  // `depth` is taken before the pop and so counts the container being closed. value() tests the
  // size before its push, with `<`, so both tests pick the same containers and `opens_` stays
  // paired with the indexed ones.
  if (index_ && !wellFormed_ && depth <= ContainerIndex::kIndexedDepth) {
    index_->close(opens_.back(), text_.data() + pos_);
    opens_.pop_back();
  }
  afterValue();
}

// Returns the offset just past the closing quote, given the offset of the opening one. Stepping
// two bytes over a backslash hides an escaped quote: for "a\"b" starting at 0, the scan stops at
// 2, jumps to 4, finds the quote at 5 and returns 6. Escapes are not validated here.
size_t skipWellFormedString(std::string_view text, size_t quote) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = quote + 1;
  while (true) {
    i = skipToQuoteOrBackslash(s, i, n);
    if (i >= n) return n;
    if (s[i] == '"') return i + 1;
    i += 2;
  }
}

// Returns the offset just past the bracket that closes the one at `open`. Both bracket kinds share
// one counter, which is enough only because the text is already known to be well formed. Strings
// are jumped over so that brackets inside them do not count: {"a":"}"} from 0 returns 9, not 7.
size_t skipWellFormedContainer(std::string_view text, size_t open) {
  size_t depth = 0;
  size_t i = open;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      i = skipWellFormedString(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return n;
}

// Validates the string whose opening quote is at `pos_`. On success `stringRaw_` views the text
// between the quotes, still escaped, and `pos_` is past the closing quote; on failure none of
// these change.
bool Tokenizer::scanString() {
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  size_t i = pos_ + 1;
  const size_t begin = i;
  bool plain = true;
  while (true) {
    i = skipToStringStop(s, i, n);
    if (i >= n) return false;
    unsigned char c = s[i];
    if (c == '"') break;
    if (c < 0x20) return false;
    // Non-ASCII bytes clear the mark as well as escapes, because decodeString() has to replace
    // invalid UTF-8, which is not checked here.
    plain = false;
    if (c >= 0x80) {
      ++i;
      continue;
    }
    // Backslash escape.
    if (i + 1 >= n) return false;
    char e = static_cast<char>(s[i + 1]);
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u':
        // The escape spans offsets i to i + 5, so its last hex digit must still lie inside the
        // text. Surrogate pairing is left to decodeString().
        if (i + 5 >= n) return false;
        for (size_t k = 2; k < 6; ++k) {
          if (hexValue(static_cast<char>(s[i + k])) < 0) return false;
        }
        i += 6;
        break;
      default:
        return false;
    }
  }
  stringRaw_ = text_.substr(begin, i - begin);
  plain_ = plain;
  pos_ = i + 1;
  return true;
}

// Follows the JSON number grammar: no leading plus, and at least one digit after a point or an
// exponent mark. It stops at the first byte that does not fit and leaves judging that byte to the
// next call of next().
bool Tokenizer::scanNumber() {
  size_t i = pos_;
  const size_t n = text_.size();
  if (i < n && text_[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero stands alone, so 01 scans as 0 and the 1 is then refused where a comma, a
  // bracket or the end is expected.
  if (text_[i] == '0') {
    ++i;
  } else if (text_[i] >= '1' && text_[i] <= '9') {
    while (i < n && isDigit(text_[i])) ++i;
  } else {
    return false;
  }
  if (i < n && text_[i] == '.') {
    ++i;
    if (i >= n || !isDigit(text_[i])) return false;
    while (i < n && isDigit(text_[i])) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || !isDigit(text_[i])) return false;
    while (i < n && isDigit(text_[i])) ++i;
  }
  pos_ = i;
  return true;
}

bool Tokenizer::scanLiteral(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// Reads one value at `pos_`, with whitespace already skipped by next(). Scalars finish through
// afterValue(); an opening bracket instead pushes a stack entry, 1 for an object and 0 for an
// array, and leaves the rest to later calls.
Token Tokenizer::value() {
  if (pos_ >= text_.size()) return fail();
  tokenStart_ = pos_;
  isKey_ = false;
  switch (text_[pos_]) {
    case '{':
      if (stack_.size() >= kMaxDepth) return fail();
      // The opening address is recorded before `pos_` advances, so it equals the token start that
      // readValue() later passes to endOf().
      if (index_ && !wellFormed_ && stack_.size() < ContainerIndex::kIndexedDepth) {
        opens_.push_back(index_->open(text_.data() + pos_));
      }
      ++pos_;
      stack_.push_back(1);
      state_ = State::ObjectFirst;
      return Token::BeginObject;
    case '[':
      if (stack_.size() >= kMaxDepth) return fail();
      if (index_ && !wellFormed_ && stack_.size() < ContainerIndex::kIndexedDepth) {
        opens_.push_back(index_->open(text_.data() + pos_));
      }
      ++pos_;
      stack_.push_back(0);
      state_ = State::ArrayFirst;
      return Token::BeginArray;
    case '"':
      if (!scanString()) return fail();
      afterValue();
      return Token::String;
    case 't':
      if (!scanLiteral("true")) return fail();
      afterValue();
      return Token::True;
    case 'f':
      if (!scanLiteral("false")) return fail();
      afterValue();
      return Token::False;
    case 'n':
      if (!scanLiteral("null")) return fail();
      afterValue();
      return Token::Null;
    default:
      if (!scanNumber()) return fail();
      afterValue();
      return Token::Number;
  }
}

// Each state says what may come next. Commas are consumed inside the loop and a colon together
// with its key, so callers see neither as a token.
Token Tokenizer::next() {
  while (true) {
    skipSpace();
    switch (state_) {
      case State::Failed:
        return Token::Error;
      case State::Done:
        // Only whitespace may follow the top-level value. The state stays Done, so further calls
        // return End again.
        if (pos_ != text_.size()) return fail();
        tokenStart_ = pos_;
        return Token::End;
      case State::Value:
        return value();
      case State::ArrayFirst:
        if (pos_ < text_.size() && text_[pos_] == ']') {
          tokenStart_ = pos_++;
          closeContainer();
          return Token::EndArray;
        }
        return value();
      case State::ArrayAfter:
        if (pos_ >= text_.size()) return fail();
        if (text_[pos_] == ',') {
          ++pos_;
          // Value, unlike ArrayFirst, does not accept a closing bracket, which is how [1,] is
          // rejected.
          state_ = State::Value;
          continue;
        }
        if (text_[pos_] == ']') {
          tokenStart_ = pos_++;
          closeContainer();
          return Token::EndArray;
        }
        return fail();
      case State::ObjectAfter:
        if (pos_ >= text_.size()) return fail();
        if (text_[pos_] == ',') {
          ++pos_;
          state_ = State::ObjectKey;
          continue;
        }
        if (text_[pos_] == '}') {
          tokenStart_ = pos_++;
          closeContainer();
          return Token::EndObject;
        }
        return fail();
      case State::ObjectFirst:
      case State::ObjectKey:
        if (pos_ >= text_.size()) return fail();
        // An object may close here only before its first member; after a comma a key is required,
        // so {"a":1,} fails.
        if (state_ == State::ObjectFirst && text_[pos_] == '}') {
          tokenStart_ = pos_++;
          closeContainer();
          return Token::EndObject;
        }
        if (text_[pos_] != '"') return fail();
        tokenStart_ = pos_;
        isKey_ = true;
        if (!scanString()) return fail();
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') return fail();
        ++pos_;
        state_ = State::Value;
        isKey_ = true;
        return Token::String;
    }
  }
}

// Must be called right after a Begin token, while that container is on the stack. It runs the full
// tokenizer, so the skipped content is still validated, and text that ends early comes back as
// Error.
bool Tokenizer::skipContainerRest() {
  const size_t target = stack_.size() - 1;
  while (stack_.size() > target) {
    if (next() == Token::Error) return false;
  }
  return true;
}

// Reads one whole value and gives its exact source text, including quotes or brackets. On false
// `raw` is untouched, but `first` already holds the token, so a caller can tell the end of an
// array from an error.
bool Tokenizer::readValue(std::string_view* raw, Token* first) {
  Token t = next();
  if (first) *first = t;
  const size_t start = tokenStart_;
  switch (t) {
    case Token::Error:
    case Token::End:
    case Token::EndObject:
    case Token::EndArray:
      return false;
    case Token::BeginObject:
    case Token::BeginArray:
      // Text already known to be well formed is jumped over instead of tokenized. Containers
      // missing from the index are scanned for their closing bracket. The stack entry pushed by
      // value() is popped by hand because next() never sees that bracket.
      if (wellFormed_) {
        const char* end = index_ ? index_->endOf(text_.data() + start) : nullptr;
        pos_ =
            end ? static_cast<size_t>(end - text_.data()) : skipWellFormedContainer(text_, start);
        stack_.pop_back();
        afterValue();
      } else if (!skipContainerRest()) {
        return false;
      }
      break;
    case Token::String:
      // A member name is not a value; callers take the key with next() before calling this.
      if (isKey_) return false;
      break;
    default:
      break;
  }
  *raw = text_.substr(start, pos_ - start);
  return true;
}

std::string Tokenizer::stringValue() const {
  if (plain_) return std::string(stringRaw_);
  return decodeString(stringRaw_);
}

// Expects the raw contents of a string that scanString() accepted: the byte after a backslash and
// the four hex digits are read without further checks. The result is valid UTF-8, with U+FFFD in
// place of lone surrogates and invalid bytes.
std::string decodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  auto hex4 = [&](size_t at) {
    char32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<char32_t>(hexValue(raw[at + k]));
    return v;
  };
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      char e = raw[i + 1];
      switch (e) {
        case 'b':
          out.push_back('\b');
          i += 2;
          continue;
        case 'f':
          out.push_back('\f');
          i += 2;
          continue;
        case 'n':
          out.push_back('\n');
          i += 2;
          continue;
        case 'r':
          out.push_back('\r');
          i += 2;
          continue;
        case 't':
          out.push_back('\t');
          i += 2;
          continue;
        case 'u': {
          char32_t u = hex4(i + 2);
          i += 6;
          if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
              char32_t low = hex4(i + 2);
              if (low >= 0xdc00 && low <= 0xdfff) {
                appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
                i += 6;
                continue;
              }
            }
            u = 0xfffd;
          } else if (u >= 0xdc00 && u <= 0xdfff) {
            u = 0xfffd;
          }
          appendUtf8(out, u);
          continue;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          i += 2;
          continue;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    Utf8Step step = decodeUtf8(raw, i);
    if (step.valid) {
      out.append(raw.substr(i, step.length));
      i += step.length;
    } else {
      // Advancing a single byte gives one U+FFFD per invalid byte and resumes decoding at the very
      // next one.
      appendUtf8(out, 0xfffd);
      ++i;
    }
  }
  return out;
}

}  // namespace ostrel::json
