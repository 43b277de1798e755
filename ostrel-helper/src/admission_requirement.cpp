// Parser and evaluator of the client requirement language (see the header for the grammar).
#include "admission_requirement.h"

#include <cctype>
#include <vector>

namespace ostrel::detail {

namespace {

// Judges a requirement text against given facts in two steps. tokenize turns the text into a list
// that ends in a kEnd token, then Parser walks it through expr, term and factor, which give "and"
// its tighter binding. No tree is built: each level returns the truth of what it has read, and an
// error from any level is passed straight up to evaluateRequirement.
struct Token {
  enum Kind { kWord, kString, kOpen, kClose, kLBracket, kRBracket, kEquals, kEnd } kind;
  std::string text;
};

// Quoted text becomes a kString and bare text a kWord, so identifier "a b" yields kWord, kString,
// kEnd.
Result<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // The cast is required because isspace and isalnum are undefined for negative char values,
    // which bytes above 127 can be.
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      const Token::Kind kind = c == '('   ? Token::kOpen
                               : c == ')' ? Token::kClose
                               : c == '[' ? Token::kLBracket
                               : c == ']' ? Token::kRBracket
                                          : Token::kEquals;
      tokens.push_back({kind, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size()) return Error("unterminated string in requirement");
        if (s[i] == '"') break;
        // A backslash takes the next character as it is: \" adds a quote, and \n adds the letter
        // n, not a line break.
        if (s[i] == '\\') {
          ++i;
          if (i >= s.size()) return Error("unterminated string in requirement");
        }
        text += s[i++];
      }
      ++i;
      tokens.push_back({Token::kString, std::move(text)});
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
               c == '-') {
      const size_t start = i;
      // Dots, underscores and hyphens belong to words, so subject.OU arrives as one token and an
      // identifier such as com.example.app needs no quotes.
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) != 0 || s[i] == '.' ||
                              s[i] == '_' || s[i] == '-')) {
        ++i;
      }
      tokens.push_back({Token::kWord, std::string(s.substr(start, i - start))});
    } else {
      return Error(std::string("unexpected character '") + c + "' in requirement");
    }
  }
  // The parser relies on this end mark: peek indexes the list without a bounds check.
  tokens.push_back({Token::kEnd, ""});
  return tokens;
}

// Recursive descent; every clause is evaluated (no short cut) so that a syntax error anywhere is
// found. Nesting is bounded to keep the stack small whatever the build setting holds.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const RequirementFacts& facts)
      : tokens_(std::move(tokens)), facts_(facts) {}

  Result<bool> parse() {
    auto value = expr(0);
    if (!value) return value;
    // Anything left after a complete expression is an error, so a true clause followed by stray
    // text does not count as true.
    if (peek().kind != Token::kEnd)
      return Error("unexpected \"" + peek().text + "\" in requirement");
    return value;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  // Stays on the end mark once it is reached, so pos_ remains a valid index.
  Token next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  // Moves on only when the word matches. Only bare words count, so a quoted "or" is a value and
  // not an operator.
  bool acceptWord(std::string_view word) {
    if (peek().kind == Token::kWord && peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool accept(Token::Kind kind) {
    if (peek().kind == kind) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The right side is parsed into a variable before the || is applied, so its tokens are consumed
  // even if the left side is already true. As term takes in each "and", true or false and false
  // groups as true or (false and false) and gives true.
  Result<bool> expr(int depth) {
    auto left = term(depth);
    if (!left) return left;
    bool value = left.value();
    while (acceptWord("or")) {
      auto right = term(depth);
      if (!right) return right;
      value = value || right.value();
    }
    return value;
  }

  Result<bool> term(int depth) {
    auto left = factor(depth);
    if (!left) return left;
    bool value = left.value();
    while (acceptWord("and")) {
      auto right = factor(depth);
      if (!right) return right;
      value = value && right.value();
    }
    return value;
  }

  // The value may be quoted or bare, and a keyword in this place is taken as plain text.
  Result<std::string> stringValue() {
    Token t = next();
    if (t.kind != Token::kString && t.kind != Token::kWord) {
      return Error("expected a value in requirement");
    }
    return t.text;
  }

  Result<bool> factor(int depth) {
    if (accept(Token::kOpen)) {
      // The outermost parenthesis is met at depth 0, so 32 nested levels pass and the 33rd is
      // refused.
      if (depth >= 32) return Error("requirement nested too deeply");
      auto inner = expr(depth + 1);
      if (!inner) return inner;
      if (!accept(Token::kClose)) return Error("missing ) in requirement");
      return inner;
    }
    if (acceptWord("anchor")) {
      if (!acceptWord("apple") || !acceptWord("generic")) {
        return Error("only \"anchor apple generic\" is understood");
      }
      return facts_.trustedExecutable;
    }
    if (acceptWord("identifier")) {
      // The equals sign is optional after identifier but required in the certificate clause.
      accept(Token::kEquals);
      auto id = stringValue();
      if (!id) return id.error();
      // A matching identifier counts only together with the trusted executable; the team clause
      // follows the same rule.
      return facts_.trustedExecutable && facts_.identifier == id.value();
    }
    if (acceptWord("certificate")) {
      if (!acceptWord("leaf") || !accept(Token::kLBracket) || !acceptWord("subject.OU") ||
          !accept(Token::kRBracket) || !accept(Token::kEquals)) {
        return Error("only \"certificate leaf[subject.OU] = TEAM\" is understood");
      }
      auto team = stringValue();
      if (!team) return team.error();
      return facts_.trustedExecutable && facts_.team == team.value();
    }
    return Error("unexpected \"" + peek().text + "\" in requirement");
  }

  std::vector<Token> tokens_;
  // Held by reference, so the facts must outlive the parser.
  const RequirementFacts& facts_;
  size_t pos_ = 0;
};

}  // namespace

// Empty text is an error and not true: factor finds only the end mark.
Result<bool> evaluateRequirement(std::string_view requirement, const RequirementFacts& facts) {
  auto tokens = tokenize(requirement);
  if (!tokens) return tokens.error();
  return Parser(std::move(tokens.value()), facts).parse();
}

}  // namespace ostrel::detail
