// The embedded direct-range list: same content as the data file, in the accepted shape.
#include "engine/ru_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <fstream>
#include <set>
#include <sstream>

#include "network/ip_address.h"

namespace karvo {
namespace {

TEST(RuDirect, MatchesTheDataFile) {
  std::ifstream file(std::string(KARVO_SOURCE_DIR) + "/karvo_core/data/ru_direct/ru_direct.txt");
  ASSERT_TRUE(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  const auto& list = ruDirectPrefixes();
  ASSERT_EQ(list.size(), lines.size());
  for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], lines[i]) << "line " << i + 1;
  EXPECT_EQ(&ruDirectPrefixes(), &list);  // split once, then reused
}

TEST(RuDirect, PrefixesAreSortedUniqueAndWithinTheLengthLimits) {
  const auto& list = ruDirectPrefixes();
  ASSERT_GT(list.size(), 1000u);
  size_t v4 = 0, v6 = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view entry = list[i];
    SCOPED_TRACE(std::string(entry));
    if (i > 0) {
      ASSERT_LT(list[i - 1], entry);
    }
    size_t slash = entry.find('/');
    ASSERT_NE(slash, std::string_view::npos);
    int length = -1;
    auto [end, ec] = std::from_chars(entry.data() + slash + 1, entry.data() + entry.size(), length);
    ASSERT_TRUE(ec == std::errc() && end == entry.data() + entry.size());
    std::string_view address = entry.substr(0, slash);
    if (auto a4 = parseIpv4(address)) {
      ++v4;
      ASSERT_GE(length, 13);
      ASSERT_LE(length, 32);
      std::uint32_t value =
          (std::uint32_t{(*a4)[0]} << 24) | ((*a4)[1] << 16) | ((*a4)[2] << 8) | (*a4)[3];
      if (length < 32) {
        ASSERT_EQ(value & ((std::uint32_t{1} << (32 - length)) - 1), 0u);
      }
    } else {
      auto a6 = parseIpv6(address);
      ASSERT_TRUE(a6.has_value());
      ++v6;
      ASSERT_GE(length, 33);
      ASSERT_LE(length, 64);
      ASSERT_EQ(formatIpv6(*a6), address);  // canonical text
      for (int bit = length; bit < 128; ++bit) {
        ASSERT_EQ(((*a6)[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1, 0) << bit;
      }
    }
  }
  EXPECT_GT(v4, 0u);
  EXPECT_GT(v6, 0u);
}

struct Range6 {
  Ipv6Bytes first{};
  Ipv6Bytes last{};
  int length = 0;
};

Range6 rangeOf(std::string_view prefix) {
  const size_t slash = prefix.find('/');
  Range6 r;
  r.length = std::stoi(std::string(prefix.substr(slash + 1)));
  r.first = parseIpv6(prefix.substr(0, slash)).value();
  r.last = r.first;
  for (int bit = r.length; bit < 128; ++bit) {
    r.last[static_cast<size_t>(bit / 8)] |= static_cast<std::uint8_t>(1u << (7 - bit % 8));
  }
  return r;
}

// The merged IPv6 prefixes hold exactly the addresses of the list's IPv6 prefixes: every listed
// prefix lies inside one merged prefix, the merged ones are disjoint and sorted, and together
// they are no larger than the listed ones (counted in /64 blocks). None of them could be merged
// further with its neighbour, and the merge does shorten the list.
TEST(RuDirect, MergedIpv6PrefixesCoverExactlyTheListedAddresses) {
  std::vector<Range6> listed;
  for (std::string_view prefix : ruDirectPrefixes()) {
    if (prefix.find(':') != std::string_view::npos) listed.push_back(rangeOf(prefix));
  }
  const auto& merged = ruDirectIpv6Merged();
  ASSERT_FALSE(merged.empty());
  EXPECT_LT(merged.size(), listed.size());
  EXPECT_EQ(&ruDirectIpv6Merged(), &merged);  // made once

  std::vector<Range6> ranges;
  for (const std::string& prefix : merged) {
    SCOPED_TRACE(prefix);
    ranges.push_back(rangeOf(prefix));
    ASSERT_EQ(formatIpv6(ranges.back().first) + "/" + std::to_string(ranges.back().length),
              prefix);  // canonical, host bits zero
    ASSERT_GE(ranges.back().length, 1);
    ASSERT_LE(ranges.back().length, 64);
  }
  for (size_t i = 1; i < ranges.size(); ++i) {
    ASSERT_LT(ranges[i - 1].last, ranges[i].first) << merged[i];
    // Two equal halves of one prefix would have been merged.
    const Range6& a = ranges[i - 1];
    const Range6& b = ranges[i];
    if (a.length == b.length) {
      Ipv6Bytes parent = a.first;
      const int bit = a.length - 1;
      const bool lowHalf = !((parent[static_cast<size_t>(bit / 8)] >> (7 - bit % 8)) & 1);
      Ipv6Bytes next = a.last;
      // b begins right after a and a is the lower half: they are siblings.
      bool adjacent = false;
      for (int k = 15; k >= 0; --k) {
        if (++next[static_cast<size_t>(k)] != 0) break;
      }
      adjacent = next == b.first;
      EXPECT_FALSE(lowHalf && adjacent) << merged[i - 1] << " and " << merged[i];
    }
  }
  unsigned long long listedBlocks = 0, mergedBlocks = 0;
  for (const Range6& r : listed) {
    listedBlocks += 1ull << (64 - r.length);
    // The merged prefix that starts at or before r.first must reach to r.last.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), r.first,
                               [](const Ipv6Bytes& v, const Range6& m) { return v < m.first; });
    ASSERT_NE(it, ranges.begin()) << formatIpv6(r.first);
    --it;
    ASSERT_LE(it->first, r.first);
    ASSERT_LE(r.last, it->last) << formatIpv6(r.first) << "/" << r.length;
  }
  for (const Range6& r : ranges) mergedBlocks += 1ull << (64 - r.length);
  // Listed prefixes are unique and none covers another, so their blocks add up without overlap.
  EXPECT_EQ(mergedBlocks, listedBlocks);
}

}  // namespace
}  // namespace karvo
