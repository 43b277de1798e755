// Splitting the embedded direct-range text into prefixes, once.
#include "engine/ru_direct.h"

#include <cstddef>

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

}  // namespace karvo
