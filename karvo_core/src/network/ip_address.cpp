// IP address texts: parsing through the C library, formatting by hand for a stable text form.
#include "network/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace karvo {

std::optional<Ipv4Bytes> parseIpv4(std::string_view text) {
  // inet_pton needs a terminated string and already refuses leading zeros, short forms such as
  // "1.2.3" and octal or hexadecimal parts, unlike inet_aton.
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buffer[16] = {};
  std::memcpy(buffer, text.data(), text.size());
  Ipv4Bytes bytes;
  if (inet_pton(AF_INET, buffer, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<Ipv6Bytes> parseIpv6(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  Ipv6Bytes bytes;
  if (inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string formatIpv4(const Ipv4Bytes& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(bytes[i]);
  }
  return out;
}

std::string formatIpv6(const Ipv6Bytes& bytes) {
  std::array<unsigned, 8> groups;
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // The longest run of zero groups; a single zero group is written as "0", not "::".
  int bestStart = -1;
  int bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength && j - i >= 2) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  auto appendGroup = [](std::string& out, unsigned g) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (g >> shift) & 0xF;
      if (nibble || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  };

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    appendGroup(out, groups[i]);
  }
  return out;
}

}  // namespace karvo
