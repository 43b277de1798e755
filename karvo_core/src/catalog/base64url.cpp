// Canonical unpadded base64url: character check, lenient decode, re-encode comparison.
#include "catalog/base64url.h"

#include <array>
#include <cstdint>

#include "catalog/catalog_refused.h"

namespace karvo::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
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
  for (char c : segment) {
    if (kDecode[static_cast<unsigned char>(c)] < 0) refuse("segment is not raw base64url");
  }
  if (segment.size() % 4 == 1) refuse("segment does not decode");

  // Lenient decode: the unused low bits of the last character are dropped here and caught by the
  // re-encode comparison below.
  std::string out;
  out.reserve(segment.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : segment) {
    acc = ((acc << 6) | static_cast<uint32_t>(kDecode[static_cast<unsigned char>(c)])) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (encodeBase64Url(out) != segment) refuse("segment does not re-encode to itself");
  return out;
}

}  // namespace karvo::detail
