// karvoctl config check FILE: runs the daemon's admission policy over a core configuration file,
// so that an operator can see what the daemon would say before a user connects.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "command.h"
#include "policy/check_config.h"

namespace {

// Same ceiling as the daemon's: it refuses larger files before looking at them.
constexpr std::streamsize kMaxConfigSize = 4 * 1024 * 1024;

int configCheck(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: karvoctl config check FILE\n", stderr);
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "karvoctl: cannot open %s\n", args[0].c_str());
    return 2;
  }
  std::string content;
  content.resize(static_cast<size_t>(kMaxConfigSize) + 1);
  in.read(content.data(), kMaxConfigSize + 1);
  if (in.bad()) {
    std::fprintf(stderr, "karvoctl: cannot read %s\n", args[0].c_str());
    return 2;
  }
  content.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<std::streamsize>(content.size()) > kMaxConfigSize) {
    std::puts("config file is too large");
    return 1;
  }
  if (ostrel::MaybeError e = ostrel::checkConfig(content)) {
    std::puts(e->message().c_str());
    return 1;
  }
  std::puts("admitted");
  return 0;
}

}  // namespace

KARVOCTL_COMMAND("config check", "FILE",
                 "Check a core configuration against the daemon's admission policy", configCheck);
