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

class Tokenizer {
 public:
  // The same nesting limit as the core's own reader, so that a document both read equally.
  static constexpr size_t kMaxDepth = 10000;

  explicit Tokenizer(std::string_view text) : text_(text) {}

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
  void skipSpace();
  void afterValue();
  Token value();
  bool scanString();  // at the opening quote; leaves pos_ after the closing quote
  bool scanNumber();
  bool scanLiteral(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
  size_t tokenStart_ = 0;
  State state_ = State::Value;
  std::vector<bool> stack_;  // true: object
  bool isKey_ = false;
  bool plain_ = true;
  std::string_view stringRaw_;
};

// Decodes the text between the quotes of a JSON string (already checked by the tokenizer).
std::string decodeString(std::string_view raw);

}  // namespace ostrel::json
