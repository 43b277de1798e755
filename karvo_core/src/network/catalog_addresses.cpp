// Catalog host resolution: address-embedding names are read directly, other names go to the
// resolver concurrently, and only global unicast answers are kept.
#include "network/catalog_addresses.h"

#include <karvo_build_settings.h>

#include <QUrl>

namespace karvo {
namespace {

// Turns catalog host names into CIDR texts. resolveCatalogAddresses takes each host, decodes an
// address written into its name or starts a bounded lookup, then waits for the lookups in turn.
// Every address, decoded or looked up, passes isGlobalUnicast before cidrText formats it. Answers
// are stored by host index, so the output order does not depend on which lookup finishes first.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The CIDR text of one address: RFC 5952 form for IPv6 so that equal addresses read the same.
std::optional<std::string> cidrText(const QHostAddress& address) {
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    quint32 v = address.toIPv4Address();
    Ipv4Bytes bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                    static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return formatIpv4(bytes) + "/32";
  }
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    Q_IPV6ADDR raw = address.toIPv6Address();
    Ipv6Bytes bytes;
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = raw[static_cast<int>(i)];
    return formatIpv6(bytes) + "/128";
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> catalogHosts() {
  std::vector<std::string> hosts;
  for (std::string_view url : settings::manifestBaseUrls) {
    hosts.push_back(QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())))
                        .host()
                        .toStdString());
  }
  return hosts;
}

std::optional<Ipv4Bytes> embeddedIpv4(std::string_view host, std::string_view domain) {
  // The extra 1 is the dot before the domain. Requiring more than that leaves at least one
  // character for the name and keeps the subtractions below from wrapping around.
  if (domain.empty() || host.size() <= domain.size() + 1) return std::nullopt;
  if (host.substr(host.size() - domain.size()) != domain) return std::nullopt;
  if (host[host.size() - domain.size() - 1] != '.') return std::nullopt;
  std::string_view name = host.substr(0, host.size() - domain.size() - 1);

  // Four groups of one to three digits joined by "-", read from the end of the name.
  Ipv4Bytes bytes;
  // Reading backwards lets other text precede the address. For the name "cdn-10-20-30-40" the loop
  // stores 40, 30, 20 and 10 in bytes 3 down to 0, and the "-" after "cdn" ends the match.
  size_t end = name.size();
  for (int group = 3; group >= 0; --group) {
    size_t start = end;
    while (start > 0 && end - start < 3 && isDigit(name[start - 1])) --start;
    if (start == end) return std::nullopt;
    unsigned value = 0;
    for (size_t i = start; i < end; ++i) value = value * 10 + static_cast<unsigned>(name[i] - '0');
    // A group with a leading zero ("010") is not a plain decimal octet, so it is not valid.
    if (value > 255 || (end - start > 1 && name[start] == '0')) return std::nullopt;
    bytes[static_cast<size_t>(group)] = static_cast<std::uint8_t>(value);
    if (group > 0) {
      if (start == 0 || name[start - 1] != '-') return std::nullopt;
      // The next group ends just before this hyphen, so the hyphen itself is never read as a
      // digit.
      end = start - 1;
    } else if (start > 0 && name[start - 1] != '.' && name[start - 1] != '-') {
      // Catches digits left over from a longer number: in "1234-5-6-7" the last group read is 234,
      // and the 1 before it rejects the name.
      return std::nullopt;
    }
  }
  return bytes;
}

bool isGlobalUnicast(const QHostAddress& address) {
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    quint32 v = address.toIPv4Address();
    auto in = [v](quint32 network, int length) {
      quint32 mask = length == 0 ? 0 : ~quint32{0} << (32 - length);
      return (v & mask) == network;
    };
    return !(v == 0 || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0x0A000000, 8) ||
             in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || (v >> 24) >= 224);
  }
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    Q_IPV6ADDR a = address.toIPv6Address();
    bool zeroHead = true;  // bytes 0..9 all zero
    for (int i = 0; i < 10; ++i) zeroHead = zeroHead && a[i] == 0;
    bool allZero = zeroHead && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 &&
                   a[15] == 0;
    bool loopback = zeroHead && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 &&
                    a[14] == 0 && a[15] == 1;
    bool mapped = zeroHead && a[10] == 0xFF && a[11] == 0xFF;
    // Only the top two bits of the second byte belong to the /10 prefix, so fe80 through febf
    // match.
    bool linkLocal = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
    bool multicast = a[0] == 0xFF;
    bool uniqueLocal = (a[0] & 0xFE) == 0xFC;
    return !(allZero || loopback || mapped || linkLocal || multicast || uniqueLocal);
  }
  return false;
}

QCoro::Task<std::vector<std::string>> resolveCatalogAddresses(std::vector<std::string> hosts,
                                                              HostLookup lookup,
                                                              std::chrono::milliseconds timeout) {
  // Start every lookup before waiting for any, so the slowest host bounds the whole call.
  std::vector<std::optional<QCoro::Task<std::optional<std::vector<QHostAddress>>>>> pending;
  std::vector<std::vector<QHostAddress>> answers(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (auto embedded = embeddedIpv4(hosts[i], settings::addressEmbeddingDomain)) {
      answers[i].push_back(QHostAddress(quint32{(*embedded)[0]} << 24 |
                                        quint32{(*embedded)[1]} << 16 |
                                        quint32{(*embedded)[2]} << 8 | (*embedded)[3]));
      // An empty slot keeps pending aligned with hosts; the waiting loop skips it, as the answer
      // is already stored.
      pending.emplace_back();
    } else {
      // A QCoro task runs as soon as it is created, so the lookup starts here and not at the
      // co_await. The function is copied because later hosts need it too.
      pending.emplace_back(lookupWithin(lookup, hosts[i], timeout));
    }
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!pending[i]) continue;
    // A lookup that timed out or threw leaves this host's answer empty and does not stop the
    // others.
    if (auto found = co_await std::move(*pending[i])) answers[i] = std::move(*found);
  }

  std::vector<std::string> addresses;
  for (const auto& answer : answers) {
    for (const QHostAddress& address : answer) {
      if (!isGlobalUnicast(address)) continue;
      if (auto text = cidrText(address)) addresses.push_back(std::move(*text));
    }
  }
  co_return addresses;
}

}  // namespace karvo
