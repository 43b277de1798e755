// The client requirement language, as far as the daemon uses it on Linux: clauses
//   anchor apple generic                      the process runs the trusted app executable
//   identifier "ID"                           the app info's identifier is ID
//   certificate leaf[subject.OU] = "TEAM"     the app info's team is TEAM
// joined by "and" / "or" (and binds tighter) and grouped with parentheses. Anything else is a
// syntax error, so a requirement this daemon cannot judge never admits anybody.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ostrel::detail {

struct RequirementFacts {
  bool trustedExecutable = false;  // the process runs the installed app executable
  std::string identifier;
  std::string team;
};

// True when `facts` satisfy `requirement`; an error when the text does not parse.
Result<bool> evaluateRequirement(std::string_view requirement, const RequirementFacts& facts);

}  // namespace ostrel::detail
