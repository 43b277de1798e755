// Major/minor compatibility of a template's sing-box version with the shipped core.
#include "manifest/compatibility.h"

#include <gtest/gtest.h>

namespace karvo {
namespace {

// Only major and minor decide: 1.12 to 1.14 pass, so 1.14.9 is accepted by an app at 1.14.0, and a
// suffix as in 1.12.7-beta does no harm. A minor too large for a 64-bit integer is reported as
// unreadable, not as newer.
TEST(Compatibility, Table) {
  const struct {
    const char* version;
    std::optional<std::string> reason;
  } cases[] = {
      {"1.12.0", std::nullopt},
      {"1.12.7-beta", std::nullopt},
      {"1.13", std::nullopt},
      {"1.14.9", std::nullopt},
      {"1.11.9", "manifest sing-box version 1.11.9 is below the minimum supported version 1.12"},
      {"0.99.0", "manifest sing-box version 0.99.0 is below the minimum supported version 1.12"},
      {"1.15.0", "manifest sing-box version 1.15.0 is newer than the app's 1.14.0"},
      {"2.0", "manifest sing-box version 2.0 is newer than the app's 1.14.0"},
      {"1", "unreadable sing-box version: manifest=\"1\" app=\"1.14.0\""},
      {"x.y", "unreadable sing-box version: manifest=\"x.y\" app=\"1.14.0\""},
      {"", "unreadable sing-box version: manifest=\"\" app=\"1.14.0\""},
      {"1.x.0", "unreadable sing-box version: manifest=\"1.x.0\" app=\"1.14.0\""},
      {"1.99999999999999999999",
       "unreadable sing-box version: manifest=\"1.99999999999999999999\" app=\"1.14.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Compares optionals: nullopt means compatible and equals only nullopt, otherwise the whole
    // reason text must match exactly.
    EXPECT_EQ(checkCompatibility(c.version), c.reason);
  }
}

}  // namespace
}  // namespace karvo
