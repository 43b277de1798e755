// Splitting the embedded direct-range text into prefixes, once.
#include "engine/ru_direct.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "network/ip_address.h"

namespace karvo {
namespace detail {
// Defined in the source generated from data/ru_direct/ru_direct.txt.
extern const char kRuDirectText[];
extern const std::size_t kRuDirectTextSize;
}  // namespace detail

const std::vector<std::string_view>& ruDirectPrefixes() {
  static const std::vector<std::string_view> prefixes = [] {
    std::vector<std::string_view> out;
    std::string_view text(detail::kRuDirectText, detail::kRuDirectTextSize);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return prefixes;
}

const std::vector<std::string_view>& ruDirectIpv4Prefixes() {
  static const std::vector<std::string_view> prefixes = [] {
    std::vector<std::string_view> out;
    for (std::string_view prefix : ruDirectPrefixes()) {
      if (prefix.find(':') == std::string_view::npos) out.push_back(prefix);
    }
    return out;
  }();
  return prefixes;
}

namespace {

// An IPv6 prefix as its address (host bits zero) and length.
struct Prefix6 {
  Ipv6Bytes address{};
  int length = 0;
};

bool bitSet(const Ipv6Bytes& a, int bit) {
  return (a[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1;
}

void setBit(Ipv6Bytes& a, int bit, bool on) {
  const auto mask = static_cast<uint8_t>(1u << (7 - bit % 8));
  auto& byte = a[static_cast<size_t>(bit / 8)];
  byte = static_cast<uint8_t>(on ? byte | mask : byte & ~mask);
}

// Whether `outer` covers `inner`.
bool covers(const Prefix6& outer, const Prefix6& inner) {
  if (outer.length > inner.length) return false;
  for (int bit = 0; bit < outer.length; ++bit) {
    if (bitSet(outer.address, bit) != bitSet(inner.address, bit)) return false;
  }
  return true;
}

Prefix6 parsePrefix6(std::string_view text) {
  const size_t slash = text.find('/');
  Prefix6 out;
  const char* end = text.data() + text.size();
  auto address = slash == std::string_view::npos ? std::nullopt : parseIpv6(text.substr(0, slash));
  auto [at, ec] = address ? std::from_chars(text.data() + slash + 1, end, out.length)
                          : std::from_chars(end, end, out.length);
  if (!address || ec != std::errc() || at != end || out.length < 0 || out.length > 128) {
    throw std::logic_error("direct-range list: bad IPv6 prefix " + std::string(text));
  }
  out.address = *address;
  for (int bit = out.length; bit < 128; ++bit) setBit(out.address, bit, false);
  return out;
}

}  // namespace

const std::vector<std::string>& ruDirectIpv6Merged() {
  static const std::vector<std::string> merged = [] {
    std::vector<Prefix6> prefixes;
    for (std::string_view text : ruDirectPrefixes()) {
      if (text.find(':') != std::string_view::npos) prefixes.push_back(parsePrefix6(text));
    }
    // In address order, a covering prefix before the prefixes it covers.
    std::sort(prefixes.begin(), prefixes.end(), [](const Prefix6& a, const Prefix6& b) {
      return a.address != b.address ? a.address < b.address : a.length < b.length;
    });
    // A stack of disjoint prefixes in address order. Each new prefix is dropped when the top
    // covers it; otherwise it is pushed, and while the top two are the halves of one prefix
    // they are replaced by it. Sorted input makes the result the fewest prefixes for the set.
    std::vector<Prefix6> stack;
    for (const Prefix6& prefix : prefixes) {
      if (!stack.empty() && covers(stack.back(), prefix)) continue;
      stack.push_back(prefix);
      while (stack.size() >= 2) {
        const Prefix6& low = stack[stack.size() - 2];
        const Prefix6& high = stack.back();
        if (low.length != high.length || low.length == 0) break;
        const int bit = low.length - 1;
        Prefix6 parent{low.address, bit};
        setBit(parent.address, bit, false);
        Ipv6Bytes upper = parent.address;
        setBit(upper, bit, true);
        if (low.address != parent.address || high.address != upper) break;
        stack.pop_back();
        stack.back() = parent;
      }
    }
    std::vector<std::string> out;
    out.reserve(stack.size());
    for (const Prefix6& prefix : stack) {
      out.push_back(formatIpv6(prefix.address) + "/" + std::to_string(prefix.length));
    }
    return out;
  }();
  return merged;
}

}  // namespace karvo
