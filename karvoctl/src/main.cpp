// karvoctl entry point: finds the command named by the leading words and runs it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "command.h"
#include "karvo_build_settings.h"

namespace karvoctl {

std::vector<Command>& commandTable() {
  static std::vector<Command> table;
  return table;
}

namespace {

// The synopsis of each command, with its one-line description below it, in word order.
// The same text is the source of the manual page (help2man reads it), so it keeps help2man's
// shapes: a "Usage:" line and a blank line, a description paragraph, then lists under a heading
// ending in a colon, each entry indented by two and its text by six.
int printUsage(std::FILE* out) {
  std::fputs("Usage: karvoctl COMMAND [ARGS]\n\n"
             "Command-line tool of the KARVO VPN client: checks catalogs, configurations and\n"
             "subscriptions, shows the helper daemon's status and remote-controls the running\n"
             "KARVO app.\n\nCommands:\n",
             out);
  std::vector<const Command*> commands;
  for (const Command& c : commandTable()) commands.push_back(&c);
  std::sort(commands.begin(), commands.end(),
            [](const Command* a, const Command* b) { return a->words < b->words; });
  for (const Command* c : commands) {
    std::fprintf(out, "  %s%s%s\n      %s\n", c->words.c_str(), c->usage.empty() ? "" : " ",
                 c->usage.c_str(), c->description.c_str());
  }
  std::fputs("  help\n      Show this list\n"
             "  --version\n      Show the version and build of karvoctl\n",
             out);
  return out == stdout ? 0 : 2;
}

// Number of leading arguments that spell `words`, or 0 when they do not.
size_t matchWords(const std::string& words, const std::vector<std::string>& args) {
  std::istringstream in(words);
  std::string word;
  size_t n = 0;
  while (in >> word) {
    if (n >= args.size() || args[n] != word) return 0;
    ++n;
  }
  return n;
}

}  // namespace
}  // namespace karvoctl

int main(int argc, char** argv) {
  using namespace karvoctl;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return printUsage(stderr);
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") return printUsage(stdout);
  if (args[0] == "--version") {
    std::printf("karvoctl %s (build %lld)\n",
                std::string(karvo::settings::appVersion).c_str(), karvo::settings::appBuild);
    return 0;
  }

  const Command* best = nullptr;
  size_t bestLength = 0;
  for (const Command& c : commandTable()) {
    size_t n = matchWords(c.words, args);
    if (n > bestLength) {
      best = &c;
      bestLength = n;
    }
  }
  if (!best) {
    std::fprintf(stderr, "karvoctl: unknown command \"%s\"\n", args[0].c_str());
    return printUsage(stderr);
  }
  const int status =
      best->run(std::vector<std::string>(args.begin() + static_cast<long>(bestLength), args.end()));
  // The subscription commands leave their session (and any network work still in flight) to the
  // end of the process; it ends here, after the output is out, without running teardown.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
