// The system tools the Linux installer drives: unpacking, the bundle check, copying, renaming,
// opening a file for the user and the relaunch starter. Tests replace single steps to inject
// faults.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "update/bundle_manifest.h"

namespace karvo {

class InstallTools {
 public:
  virtual ~InstallTools() = default;
  // Unpacks a release archive into `into` (an empty private folder); empty on success, otherwise
  // the reason: "not the signed build" when the archive differs from its signed manifest, else the
  // member that was refused or the archive's read error. Nothing is written that was not first
  // checked against the manifest.
  [[nodiscard]] virtual std::string unpack(const std::filesystem::path& archive,
                                           const std::filesystem::path& into) = 0;
  [[nodiscard]] virtual bool signedByUs(const std::filesystem::path& bundle) = 0;
  [[nodiscard]] virtual std::optional<long long> buildOf(const std::filesystem::path& bundle) = 0;
  // cp -a; empty on success, otherwise cp's error output.
  [[nodiscard]] virtual std::string copy(const std::filesystem::path& from,
                                         const std::filesystem::path& to) = 0;
  // Swaps two paths atomically; std::errc::not_supported where the file system cannot.
  [[nodiscard]] virtual std::error_code exchange(const std::filesystem::path& a,
                                                 const std::filesystem::path& b) = 0;
  [[nodiscard]] virtual std::error_code rename(const std::filesystem::path& from,
                                               const std::filesystem::path& to) = 0;
  // Makes `at` a symbolic link to `target`.
  [[nodiscard]] virtual std::error_code link(const std::filesystem::path& target,
                                             const std::filesystem::path& at) = 0;
  // Opens the file for the user; empty when the opener exited with 0, otherwise why not.
  [[nodiscard]] virtual std::string open(const std::filesystem::path& file) = 0;
  // Starts, detached in a new session, a starter that waits (bounded) for process `pid` to end
  // and then runs the bundle's bin/KARVO. Empty on success.
  [[nodiscard]] virtual std::string relaunchAfter(pid_t pid,
                                                  const std::filesystem::path& bundle) = 0;
};

class LinuxInstallTools : public InstallTools {
 public:
  // `opener`: the program that opens a file for the user (xdg-open in the app).
  explicit LinuxInstallTools(BundleIdentity identity = pinnedBundleIdentity(),
                             std::string opener = "xdg-open");

  std::string unpack(const std::filesystem::path& archive,
                     const std::filesystem::path& into) override;
  bool signedByUs(const std::filesystem::path& bundle) override;
  std::optional<long long> buildOf(const std::filesystem::path& bundle) override;
  std::string copy(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  std::error_code link(const std::filesystem::path& target,
                       const std::filesystem::path& at) override;
  std::string open(const std::filesystem::path& file) override;
  std::string relaunchAfter(pid_t pid, const std::filesystem::path& bundle) override;

 private:
  BundleIdentity _identity;
  std::string _opener;
};

struct ToolRun {
  int status = -1;  // exit status, or -1 when it could not start or was killed
  std::string output;
  std::string errors;
};

// Runs a program (searched in PATH) with arguments and waits at most `timeoutMs` for it.
[[nodiscard]] ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                              int timeoutMs = 120'000);

}  // namespace karvo
