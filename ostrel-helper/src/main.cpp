// ostrel-helper: the privileged daemon as the service manager runs it. No options but --help and
// --version; every path is the system's.
#include <ostrel_build_settings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "daemon.h"
#include "housekeeping.h"
#include "protocol.h"

namespace {

// Also the source of the manual page (help2man reads it): keep the "Usage:" line and the blank
// line after it, the paragraphs, and the lists whose entries are indented by two.
void printUsage(std::FILE* out) {
  const std::string unit = std::string(ostrel::settings::helperDaemonLabel) + ".service";
  const std::string group(ostrel::settings::socketGroup);
  std::fprintf(out,
               "Usage: ostrel-helper [--help | --version]\n"
               "\n"
               "The root helper daemon of the KARVO VPN client. It runs the sing-box proxy core\n"
               "for the installed KARVO app, which it admits after checking the app's executable\n"
               "and signature; the configuration the app sends is checked against a fixed policy\n"
               "before the core is started. It is started by systemd as %s and takes\n"
               "no options.\n"
               "\n"
               "Options:\n"
               "  --help\n"
               "      Show this text\n"
               "  --version\n"
               "      Show the daemon's build\n"
               "\n"
               "Files:\n"
               "  /run/ostrel-helper.sock\n"
               "      The daemon's socket; members of the group \"%s\" may connect\n"
               "  /run/ostrel-helper.block\n"
               "      Present while connections outside the tunnel are blocked\n"
               "  /usr/libexec/ostrel/sing-box, sing-box.sig\n"
               "      The shipped core and its Ed25519 signature\n"
               "  /var/lib/ostrel\n"
               "      The verified copy of the core and the running configuration (root only)\n"
               "  /var/log/ostrel/sing-box.log\n"
               "      The core's log; the daemon's own goes to the journal\n",
               unit.c_str(), group.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0) {
      printUsage(stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("ostrel-helper build %s\n", std::string(ostrel::helperBuild).c_str());
      return 0;
    }
    printUsage(stderr);
    return 2;
  }
  ostrel::DaemonOptions options;
  options.bootout = ostrel::systemctlBootout;
  return ostrel::runDaemon(ostrel::Paths::under(""), options);
}
