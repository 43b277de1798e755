// Text forms of the daemon's messages; see text_forms.h.
#include "policy/text_forms.h"

#include "policy/utf8.h"

namespace ostrel {

namespace {

// Characters that the quoted form writes as they are: printable ASCII and the printable parts of
// the rest of Unicode (roughly: no controls, no separators other than the blank, no surrogates
// or non-characters).
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  // C1 controls run to U+009F; the range goes one further to take in the no-break space, U+00A0.
  if (c >= 0x80 && c <= 0xa0) return false;
  if (c == 0xad || c == 0x2028 || c == 0x2029 || c == 0xfeff) return false;
  if (c >= 0x200b && c <= 0x200f) return false;
  // Bidirectional embeddings and overrides: copied raw, they could reorder how the rest of the
  // line is displayed.
  if (c >= 0x202a && c <= 0x202e) return false;
  if (c >= 0x2060 && c <= 0x206f) return false;
  if (c >= 0xe000 && c <= 0xf8ff) return false;
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  // The mask ignores the plane and the lowest bit, so one test catches the last two code points of
  // each plane: U+FFFE and U+FFFF, U+1FFFE and U+1FFFF.
  if ((c & 0xfffe) == 0xfffe) return false;
  if (c >= 0xf0000) return false;
  return true;
}

}  // namespace

std::string quoted(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    Utf8Step step = decodeUtf8(text, i);
    if (!step.valid) {
      // Where char is signed, a byte such as 0xff would be negative and index before the start of
      // hex; unsigned, it gives \xff.
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      i += 1;
      continue;
    }
    char32_t c = step.codePoint;
    // Quote and backslash count as printable, so they must be matched before the default branch,
    // which would copy them unescaped.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, step.length));
        } else if (c < 0x80) {
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else if (c < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        }
    }
    i += step.length;
  }
  out.push_back('"');
  return out;
}

std::string firstChars(std::string_view text, size_t limit) {
  size_t i = 0;
  for (size_t count = 0; count < limit && i < text.size(); ++count) {
    Utf8Step step = decodeUtf8(text, i);
    // Steps over whole sequences, so the cut never splits a character: with limit 2, "aéb" moves i
    // to 1, then 3, and keeps three bytes.
    i += step.valid ? step.length : 1;
  }
  return std::string(text.substr(0, i));
}

}  // namespace ostrel
