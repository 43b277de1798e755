// Where the tests find the real proxy core, and what they do when it is missing: skip with the
// reason scripts/build-core recorded, or fail when KARVO_REQUIRE_REAL_CORE=1 (set on CI).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace netlab {

// KARVO_SING_BOX from the environment (CTest sets it), else what scripts/build-core names.
inline std::string realCorePath() {
  if (const char* path = std::getenv("KARVO_SING_BOX"); path && *path) return path;
  const char* source = std::getenv("KARVO_SOURCE_DIR");
  const std::string script =
      std::string(source ? source : KARVO_SOURCE_DIR) + "/scripts/build-core --path";
  std::string out;
  if (FILE* pipe = ::popen(script.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Empty when the core is there; otherwise why not, in one line.
inline std::string realCoreMissing(const std::string& path) {
  if (!path.empty() && ::access(path.c_str(), X_OK) == 0) return {};
  std::string reason;
  const std::string dir = path.substr(0, path.rfind('/'));
  std::ifstream in(dir + ".unavailable");
  std::getline(in, reason);
  if (reason.empty()) reason = "the real sing-box is not built; run scripts/bootstrap";
  return reason + " (" + path + ")";
}

inline bool realCoreRequired() {
  const char* value = std::getenv("KARVO_REQUIRE_REAL_CORE");
  return value && std::string(value) == "1";
}

}  // namespace netlab

// In a test body: sets `path` to the real core, or skips (fails where the core is required).
#define NETLAB_REQUIRE_REAL_CORE(path)                                           \
  const std::string path = ::netlab::realCorePath();                             \
  if (std::string missing = ::netlab::realCoreMissing(path); !missing.empty()) { \
    if (::netlab::realCoreRequired()) FAIL() << missing;                         \
    GTEST_SKIP() << missing;                                                     \
  }
