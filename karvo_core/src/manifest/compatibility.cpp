// Major/minor comparison of sing-box versions against the shipped core.
#include "manifest/compatibility.h"

#include <charconv>
#include <utility>
#include <vector>

namespace karvo {
namespace {

// Reads the major and minor numbers of the manifest's version and of the shipped one, and accepts
// the manifest when its pair lies between kMinimumSupported and the shipped pair, both ends
// included. checkCompatibility() returns none for acceptance and an English reason otherwise. A
// version that cannot be read, on either side, is refused before the comparisons, which need both
// pairs.
constexpr std::pair<long long, long long> kMinimumSupported{1, 12};

// An optional sign followed by decimal digits, nothing else; false on overflow.
bool parseInteger(std::string_view text, long long& out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // from_chars takes a leading minus but not a plus, so the plus is removed: "+12" reads as 12.
  if (text.front() == '+') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Major and minor of "MAJOR.MINOR[.anything...]"; parts after the second are ignored, so
// "1.12.7-beta" reads as 1.12.
std::optional<std::pair<long long, long long>> majorMinor(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    // With no dot left, npos as the count takes the rest of the text.
    parts.push_back(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::pair<long long, long long> result;
  if (!parseInteger(parts[0], result.first) || !parseInteger(parts[1], result.second)) {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<std::string> checkCompatibility(std::string_view singboxVersion) {
  const std::string version(singboxVersion);
  const std::string shipped(kShippedSingboxVersion);
  auto wanted = majorMinor(version);
  auto have = majorMinor(shipped);
  if (!wanted || !have) {
    return "unreadable sing-box version: manifest=\"" + version + "\" app=\"" + shipped + "\"";
  }
  // Pairs compare the major number first, then the minor, as numbers: 1.9 is below 1.12, though as
  // text it would sort after it.
  if (*wanted < kMinimumSupported) {
    return "manifest sing-box version " + version + " is below the minimum supported version " +
           std::to_string(kMinimumSupported.first) + "." + std::to_string(kMinimumSupported.second);
  }
  if (*wanted > *have) {
    return "manifest sing-box version " + version + " is newer than the app's " + shipped;
  }
  return std::nullopt;
}

}  // namespace karvo
