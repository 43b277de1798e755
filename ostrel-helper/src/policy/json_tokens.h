// A streaming JSON token reader over one complete JSON value held in memory. It checks the whole
// grammar (separators, nesting, numbers, escapes, no control characters in strings), reports each
// token with its byte span, and decodes strings only when asked, putting U+FFFD in place of every
// byte that is not valid UTF-8 and of every unpaired surrogate escape. Used by the configuration
// policy and by the daemon's request decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::json {

enum class Token {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  String,  // a key when isKey() says so, else a string value
  Number,
  True,
  False,
  Null,
  End,    // the value is complete and only white space followed it
  Error,  // malformed input, text after the value, or nesting deeper than kMaxDepth
};

// Where each object and array of a checked document ends, recorded while the document is read
// once, so that later reads of its sections can step over nested values without scanning them.
// Only the outer levels are recorded; a deeper container is stepped over by a scan.
class ContainerIndex {
 public:
  // The deepest level recorded (the top-level value is level 1). The policy reads its sections
  // no deeper than this; deeper containers are only stepped over as part of an outer one.
  static constexpr size_t kIndexedDepth = 5;

  // Room for a typical document of this size, so that recording rarely reallocates.
  void reserveFor(size_t textSize) { spans_.reserve(textSize / 64); }
  // Containers are opened in document order, so the spans stay sorted by their start.
  size_t open(const char* start) {
    spans_.emplace_back(start, nullptr);
    return spans_.size() - 1;
  }
  void close(size_t slot, const char* end) { spans_[slot].second = end; }
  // The end (one past the closing bracket) of the container opening at `open`, or nullptr.
  // Lookups mostly move forward through the document, so each starts where the last one ended.
  [[nodiscard]] const char* endOf(const char* open) const;

 private:
  std::vector<std::pair<const char*, const char*>> spans_;
  mutable size_t cursor_ = 0;
};

class Tokenizer {
 public:
  // The same nesting limit as the core's own reader, so that a document both read equally.
  static constexpr size_t kMaxDepth = 10000;

  explicit Tokenizer(std::string_view text) : text_(text) {}
  // For text already checked by a Tokenizer (a value taken from a checked document): nested
  // values are then skipped by a fast scan without checking them again.
  Tokenizer(std::string_view text, bool wellFormed) : text_(text), wellFormed_(wellFormed) {}
  // Checking read that records every container's span in `record`, or a read of well-formed
  // text that uses the spans recorded before (`wellFormed` true).
  Tokenizer(std::string_view text, bool wellFormed, ContainerIndex* index)
      : text_(text), wellFormed_(wellFormed), index_(index) {}

  // The next token. After Error or End every further call returns the same.
  Token next();

  // After a String token: whether it was an object member name.
  [[nodiscard]] bool isKey() const { return isKey_; }
  // After a String token: its decoded text.
  [[nodiscard]] std::string stringValue() const;
  // After a String token: the bytes between the quotes, escapes undecoded.
  [[nodiscard]] std::string_view rawString() const { return stringRaw_; }
  // After a String token: true when rawString() is its decoded text already (no escapes, ASCII).
  [[nodiscard]] bool plainString() const { return plain_; }

  // Byte offset where the last token began, and the offset just past it.
  [[nodiscard]] size_t tokenStart() const { return tokenStart_; }
  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] size_t depth() const { return stack_.size(); }
  [[nodiscard]] std::string_view text() const { return text_; }

  // Consumes the rest of the container whose Begin token was just returned. Returns false on
  // malformed input.
  bool skipContainerRest();

  // Reads one complete value (the next token and, for a container, everything up to its end)
  // and returns its text. Returns false on malformed input.
  bool readValue(std::string_view* raw, Token* first = nullptr);

 private:
  enum class State : uint8_t {
    Value,        // a value is expected (top level, after ':' or after ',' in an array)
    ArrayFirst,   // just after '['
    ArrayAfter,   // after a value inside an array
    ObjectFirst,  // just after '{'
    ObjectKey,    // after ',' inside an object
    ObjectAfter,  // after a member value
    Done,         // the top-level value is complete
    Failed,
  };

  Token fail() {
    state_ = State::Failed;
    return Token::Error;
  }
  // Called for every token; kept in the class so that they are inlined.
  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  void afterValue() {
    if (stack_.empty()) {
      state_ = State::Done;
    } else {
      state_ = stack_.back() != 0 ? State::ObjectAfter : State::ArrayAfter;
    }
  }
  void closeContainer();
  Token value();
  bool scanString();  // at the opening quote; leaves pos_ after the closing quote
  bool scanNumber();
  bool scanLiteral(std::string_view word);

  std::string_view text_;
  bool wellFormed_ = false;
  ContainerIndex* index_ = nullptr;
  std::vector<size_t> opens_;  // index slots of the open containers, while recording
  size_t pos_ = 0;
  size_t tokenStart_ = 0;
  State state_ = State::Value;
  std::vector<uint8_t> stack_;  // 1: object, 0: array
  bool isKey_ = false;
  bool plain_ = true;
  std::string_view stringRaw_;
};

// Decodes the text between the quotes of a JSON string (already checked by the tokenizer).
std::string decodeString(std::string_view raw);

// For well-formed JSON text only: the offset just past the string whose opening quote is at
// `quote`, and just past the object or array whose opening bracket is at `open`.
size_t skipWellFormedString(std::string_view text, size_t quote);
size_t skipWellFormedContainer(std::string_view text, size_t open);

}  // namespace ostrel::json
