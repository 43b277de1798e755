// The compiled direct-range rule sets the daemon stages for the core: made from the list the
// daemon carries in its own executable by its own verified core, kept root-owned in a folder only
// root can write, and rebuilt whenever the list, the core or the way they are made changes. The
// policy admits a local rule set at exactly these paths and nowhere else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ostrel {

// The staged files in `dir`, IPv4 prefixes only first, then IPv4 and IPv6.
[[nodiscard]] std::vector<std::string> directRuleSetPaths(const std::string& dir);

// Makes both files in `dir` current and returns their paths (directRuleSetPaths(dir)). `dir` is
// made when missing and must be a directory owned by the effective uid that nobody else can write.
// A file is kept when it is a regular file owned by the effective uid with mode 0644 and its
// stamp (FILE.stamp) names the same list, core and format; otherwise `core` compiles it again
// ("CORE rule-set compile") from a source written beside it, and the result replaces the file
// through a rename. Leftovers of an interrupted run are removed. Fails at the first file that
// cannot be made; the files made before it stay.
[[nodiscard]] Result<std::vector<std::string>> stageDirectRuleSets(const std::string& core,
                                                                   const std::string& dir);
// The same with another list (prefixes one per line) and its SHA-256 in hex, for tests.
[[nodiscard]] Result<std::vector<std::string>> stageDirectRuleSets(const std::string& core,
                                                                   const std::string& dir,
                                                                   std::string_view list,
                                                                   std::string_view listSha256);

}  // namespace ostrel
