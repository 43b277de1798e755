// Escaping server text for terminals and for JSON read on terminals.
#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace karvoctl {
namespace {

// Characters a terminal acts on or that hide or reorder text.
bool mustEscape(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;   // C0 and DEL
  if (c >= 0x80 && c <= 0x9f) return true;  // C1 (CSI, OSC ... in one byte)
  if (c == 0xad || c == 0x34f || c == 0x61c || c == 0x180e) return true;  // soft hyphen, CGJ, ALM
  if (c >= 0x200b && c <= 0x200f) return true;                            // zero-width, LRM, RLM
  if (c >= 0x2028 && c <= 0x202e) return true;  // separators, embeddings, overrides
  if (c >= 0x2060 && c <= 0x206f) return true;  // word joiner, isolates, invisibles
  if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return true;  // BOM, annotations
  if (c >= 0xe0000 && c <= 0xe007f) return true;                 // tag characters
  return false;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
size_t decodeUtf8(std::string_view text, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char first = b(0);
  size_t length = 0;
  char32_t value = 0;
  if (first < 0x80) {
    out = first;
    return 1;
  } else if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    value = first & 0x1f;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    value = first & 0x0f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    value = first & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (b(k) & 0x3f);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10ffff)) ||
      (value >= 0xd800 && value <= 0xdfff)) {
    return 0;
  }
  out = value;
  return length;
}

std::string hex(const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string jsonEscape(char32_t c) {
  if (c < 0x10000) return hex("\\u%04x", static_cast<unsigned>(c));
  const char32_t v = c - 0x10000;
  return hex("\\u%04x", static_cast<unsigned>(0xd800 + (v >> 10))) +
         hex("\\u%04x", static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
}

}  // namespace

std::string forTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t length = decodeUtf8(text, i, c);
    if (length == 0) {
      out += hex("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80 && mustEscape(c)) {
      out += hex("\\x%02x", static_cast<unsigned>(c));
    } else if (mustEscape(c)) {
      out += c < 0x10000 ? hex("\\u%04x", static_cast<unsigned>(c))
                         : hex("\\U%08x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string jsonForTerminal(const nlohmann::ordered_json& value) {
  // Outside strings a JSON text is plain ASCII, so every character escaped here is inside one.
  const std::string dumped =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size();) {
    char32_t c = 0;
    const size_t length = decodeUtf8(dumped, i, c);
    if (length != 0 && mustEscape(c)) {
      out += jsonEscape(c);
    } else {
      out.append(dumped, i, length == 0 ? 1 : length);
    }
    i += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace karvoctl
