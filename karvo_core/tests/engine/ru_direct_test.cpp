// The embedded direct-range list: same content as the data file, in the accepted shape.
#include "engine/ru_direct.h"

#include <gtest/gtest.h>

#include <charconv>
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

}  // namespace
}  // namespace karvo
