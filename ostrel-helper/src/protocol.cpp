// Request decoding and answer encoding of the socket protocol.
#include "protocol.h"

#include "policy/check_config.h"
#include "policy/json_tokens.h"
#include "policy/utf8.h"

namespace ostrel {

namespace {

using json::Token;
using json::Tokenizer;

// Turns one request line into a Request, and a Response into one JSON object. Decoding pulls
// tokens one at a time, maps each member name to a Field and stores string values through
// textField; the first syntax error ends it with no request. Encoding writes the members in a
// fixed order and passes free text through appendJsonString. Nothing is kept from one call to the
// next.
enum class Field { Op, ConfigPath, Selected, Block, Envelope, Path, Unknown };

struct FieldName {
  std::string_view name;
  Field field;
};
constexpr FieldName kFields[] = {
    {"op", Field::Op},       {"config_path", Field::ConfigPath}, {"selected", Field::Selected},
    {"block", Field::Block}, {"envelope", Field::Envelope},      {"path", Field::Path}};

// An exact name wins; otherwise the first name equal under case folding.
Field matchField(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.name) return f.field;
  }
  for (const FieldName& f : kFields) {
    if (foldEqualsAscii(key, f.name)) return f.field;
  }
  return Field::Unknown;
}

// Null for Envelope and Unknown: decodeRequest stores the envelope itself before asking here, and
// an unknown member's string is dropped.
std::string* textField(Request& r, Field f) {
  switch (f) {
    case Field::Op:
      return &r.op;
    case Field::ConfigPath:
      return &r.configPath;
    case Field::Selected:
      return &r.selected;
    case Field::Block:
      return &r.block;
    case Field::Path:
      return &r.path;
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view line) {
  Request request;
  Tokenizer tok(line);
  Token first = tok.next();
  // A bare null counts as a request with every member empty, but only when nothing follows it.
  if (first == Token::Null) {
    if (tok.next() != Token::End) return std::nullopt;
    return request;
  }
  if (first != Token::BeginObject) return std::nullopt;
  // A member of the wrong type spoils the request, but the rest is still read so that a syntax
  // error anywhere is found as well; either way the answer is "bad request".
  bool wrongType = false;
  while (true) {
    Token t = tok.next();
    if (t == Token::EndObject) break;
    if (t != Token::String) return std::nullopt;
    // Matched before the next token is taken, because stringValue() is used again for the member's
    // value.
    Field field = matchField(tok.stringValue());
    // The envelope may be of any JSON type, so it is taken as raw text and never sets wrongType.
    if (field == Field::Envelope) {
      std::string_view raw;
      if (!tok.readValue(&raw)) return std::nullopt;
      request.envelope.assign(raw);
      continue;
    }
    Token v = tok.next();
    switch (v) {
      case Token::Error:
      case Token::End:
      case Token::EndArray:
      case Token::EndObject:
        return std::nullopt;
      case Token::BeginObject:
      case Token::BeginArray:
        // Skips to the matching end, so names inside are not taken for members:
        // {"x":{"op":"stop"}} leaves op empty.
        if (!tok.skipContainerRest()) return std::nullopt;
        if (field != Field::Unknown) wrongType = true;
        break;
      case Token::String:
        // A repeated member overwrites the earlier one: {"op":"start","OP":"stop"} yields "stop".
        if (std::string* target = textField(request, field)) *target = tok.stringValue();
        break;
      case Token::Null:
        break;  // null leaves a member as it was
      default:
        if (field != Field::Unknown) wrongType = true;
        break;
    }
  }
  // Text after the closing brace spoils the request too, so one line holds exactly one object.
  if (tok.next() != Token::End || wrongType) return std::nullopt;
  return request;
}

void appendJsonString(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Utf8Step step = decodeUtf8(text, i);
    if (!step.valid) {
      out += "\\ufffd";
      // Only one byte is passed over, so decoding tries again at the very next byte and valid text
      // after a bad byte survives.
      ++i;
      continue;
    }
    if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
      out += step.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Valid multi-byte characters are copied whole, not escaped.
      out.append(text.substr(i, step.length));
    }
    i += step.length;
  }
  out.push_back('"');
}

std::string encodeResponse(const Response& response) {
  std::string out;
  out.reserve(64 + response.error.size());
  out += response.ok ? "{\"ok\":true" : "{\"ok\":false";
  out += response.running ? ",\"running\":true" : ",\"running\":false";
  out += ",\"pid\":";
  out += std::to_string(response.pid);
  out += ",\"error\":";
  appendJsonString(out, response.error);
  if (!response.build.empty()) {
    out += ",\"build\":";
    appendJsonString(out, response.build);
  }
  // Tests presence first, then the value: a block known to be off is still written as false, while
  // an unset one is left out.
  if (response.blocking) out += *response.blocking ? ",\"blocking\":true" : ",\"blocking\":false";
  if (response.controlPort != 0) out += ",\"controlPort\":" + std::to_string(response.controlPort);
  out.push_back('}');
  return out;
}

}  // namespace ostrel
