// Canonical unpadded base64url: character check, lenient decode, re-encode comparison.
#include "catalog/base64url.h"

#include <array>
#include <cstdint>

#include "catalog/catalog_refused.h"

namespace karvo::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Six-bit value of each alphabet character; 0xFF (high bit set) for every other byte.
constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

[[noreturn]] void refuse(const char* message) {
  throw CatalogRefused(CatalogRefusal::encoding, message);
}

}  // namespace

std::string encodeBase64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string decodeSegment(std::string_view segment) {
  // One pass decodes four characters at a time and flags any character outside the alphabet; the
  // refusals are then decided in their order (alphabet, length, canonical spelling).
  const auto* in = reinterpret_cast<const unsigned char*>(segment.data());
  const size_t groups = segment.size() / 4;
  const size_t rest = segment.size() % 4;
  std::string out(groups * 3 + (rest > 1 ? rest - 1 : 0), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  uint32_t invalid = 0;
  for (size_t g = 0; g < groups; ++g, in += 4, o += 3) {
    const uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    invalid |= a | b | c | d;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  uint32_t v = 0;
  for (size_t i = 0; i < rest; ++i) {
    const uint32_t x = kDecode[in[i]];
    invalid |= x;
    v = (v << 6) | (x & 63);
  }
  if (invalid & 0x80) refuse("segment is not raw base64url");
  if (rest == 1) refuse("segment does not decode");
  // Lenient decode of the last group: its unused low bits are dropped here...
  if (rest == 2) {
    o[0] = static_cast<unsigned char>(v >> 4);
  } else if (rest == 3) {
    o[0] = static_cast<unsigned char>(v >> 10);
    o[1] = static_cast<unsigned char>(v >> 2);
  }
  // ...and the re-encode comparison refuses a spelling that is not the canonical one. Only the last
  // partial group can differ: a full group of four characters always re-encodes to itself.
  if (rest != 0 &&
      encodeBase64Url(std::string_view(out).substr(groups * 3)) != segment.substr(groups * 4)) {
    refuse("segment does not re-encode to itself");
  }
  return out;
}

}  // namespace karvo::detail
