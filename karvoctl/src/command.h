// Command table of karvoctl. A command file defines a function and registers it with
// KARVOCTL_COMMAND; main.cpp finds the longest registered word sequence that starts the command
// line and calls the function with the remaining arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace karvoctl {

// Returns the process exit status. Output goes to standard output, refusals and errors to
// standard error, unless a command says otherwise.
using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  std::string words;        // "config check", "catalog verify", ...
  std::string usage;        // argument synopsis shown by "karvoctl help"
  std::string description;  // one line for "karvoctl help"
  CommandFn run;
};

std::vector<Command>& commandTable();

struct CommandRegistrar {
  CommandRegistrar(std::string words, std::string usage, std::string description, CommandFn run) {
    commandTable().push_back(
        {std::move(words), std::move(usage), std::move(description), std::move(run)});
  }
};

}  // namespace karvoctl

#define KARVOCTL_CONCAT_INNER(a, b) a##b
#define KARVOCTL_CONCAT(a, b) KARVOCTL_CONCAT_INNER(a, b)
#define KARVOCTL_COMMAND(words, usage, description, fn)                                 \
  static const ::karvoctl::CommandRegistrar KARVOCTL_CONCAT(karvoctlCommand, __LINE__)( \
      words, usage, description, fn)
