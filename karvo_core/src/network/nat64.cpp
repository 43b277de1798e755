// NAT64 discovery through the well-known name ipv4only.arpa, and synthesis of /96 addresses.
#include "network/nat64.h"

#include <algorithm>
#include <stdexcept>

#include "network/ip_address.h"

namespace karvo {

// Obtains a 96-bit NAT64 prefix and joins it with IPv4 addresses. The prefix comes either from the
// network, where discoverNat64Prefix passes the lookup's answers to nat64PrefixFrom, or from text
// through parseNat64Prefix. synthesizeNat64 puts it in front of the four IPv4 bytes to form a full
// IPv6 address.
std::optional<Nat64Prefix> nat64PrefixFrom(const std::vector<QHostAddress>& answers) {
  for (const QHostAddress& answer : answers) {
    if (answer.protocol() != QAbstractSocket::IPv6Protocol) continue;
    Q_IPV6ADDR a = answer.toIPv6Address();
    if (a[12] == 192 && a[13] == 0 && a[14] == 0 && (a[15] == 170 || a[15] == 171)) {
      Nat64Prefix prefix;
      for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = a[static_cast<int>(i)];
      return prefix;
    }
  }
  return std::nullopt;
}

QCoro::Task<std::optional<Nat64Prefix>> discoverNat64Prefix(HostLookup lookup,
                                                            std::chrono::milliseconds timeout) {
  auto answers = co_await lookupWithin(std::move(lookup), "ipv4only.arpa", timeout);
  // None here means a timeout or a throwing lookup. A failed system lookup arrives as an empty
  // list instead, for which nat64PrefixFrom also gives none.
  if (!answers) co_return std::nullopt;
  co_return nat64PrefixFrom(*answers);
}

std::string synthesizeNat64(std::string_view ipv4Text, const Nat64Prefix& prefix) {
  auto ipv4 = parseIpv4(ipv4Text);
  if (!ipv4) throw std::invalid_argument("not an IPv4 address: " + std::string(ipv4Text));
  Ipv6Bytes bytes;
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  std::copy(ipv4->begin(), ipv4->end(), bytes.begin() + prefix.size());
  return formatIpv6(bytes);
}

std::optional<Nat64Prefix> parseNat64Prefix(std::string_view text) {
  constexpr std::string_view kLength = "/96";
  // The length test also refuses a bare "/96" with no address before it.
  if (text.size() <= kLength.size() || text.substr(text.size() - kLength.size()) != kLength) {
    return std::nullopt;
  }
  auto address = parseIpv6(text.substr(0, text.size() - kLength.size()));
  if (!address) return std::nullopt;
  // The last 32 bits are where the IPv4 address goes; a prefix with bits there is a typo.
  if (!std::all_of(address->begin() + 12, address->end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  Nat64Prefix prefix;
  std::copy(address->begin(), address->begin() + 12, prefix.begin());
  return prefix;
}

}  // namespace karvo
