// The admission policy for core configurations: decides whether a sing-box configuration that an
// unprivileged user supplied may be run by the root daemon. The admitted bytes are used exactly
// as read; the policy never changes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ostrel {

// The daemon's compiled direct-range rule sets: one with the IPv4 prefixes only, one with the
// IPv6 prefixes as well. The installed daemon keeps them in kStagedRuleSetDir, the test build
// under ROOT + kStagedRuleSetDir. The app names these paths itself, so they do not change.
inline constexpr std::string_view kStagedRuleSetDir = "/var/lib/ostrel/rule-sets";
inline constexpr std::string_view kDirectIpv4RuleSet = "direct-ipv4.srs";
inline constexpr std::string_view kDirectDualRuleSet = "direct-ipv4-ipv6.srs";

// The installed daemon's rule set paths (kStagedRuleSetDir + each file name).
std::vector<std::string> installedStagedRuleSets();

// None when `content` is admitted; otherwise one error whose text begins with
// "config rejected: " and names the first rule that failed. A route rule set may be inline, or
// local in the binary format at exactly one of `stagedRuleSets` (the files the daemon staged).
MaybeError checkConfig(std::string_view content, const std::vector<std::string>& stagedRuleSets);
// The same with the installed daemon's rule set paths (installedStagedRuleSets()).
MaybeError checkConfig(std::string_view content);

// Unicode lower-case mapping of each character (invalid UTF-8 bytes become U+FFFD).
std::string lowerCaseKey(std::string_view key);

// Whether `key` equals the lower-case ASCII `target` under Unicode simple case folding, the way
// the core matches member names (so "ſ" matches "s" and the Kelvin sign matches "k").
bool foldEqualsAscii(std::string_view key, std::string_view target);

}  // namespace ostrel
