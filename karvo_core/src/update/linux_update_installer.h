// The Linux installer: unpacks the release archive into a private folder, checks the bundle in it,
// swaps it atomically for the installed bundle and relaunches; opens the archive for the user when
// the installed bundle cannot be replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "update/install_tools.h"
#include "update/update_installer.h"

namespace karvo {

class LinuxUpdateInstaller final : public UpdateInstaller {
 public:
  // `bundle`: the installed bundle folder, none for a build-tree run.
  LinuxUpdateInstaller(std::optional<std::filesystem::path> bundle,
                       std::unique_ptr<InstallTools> tools);

  // The bundle of the running executable: the parent of bin/ when bin/app-info.json exists.
  [[nodiscard]] static std::optional<std::filesystem::path> runningBundle();
  // Creates and deletes ".karvo-write-probe" in the folder.
  [[nodiscard]] static bool writable(const std::filesystem::path& folder);

  bool canInstall() override { return true; }
  InstallResult install(const std::filesystem::path& file, const PlatformRelease& release) override;

  // Replaces the bundle with `newApp` if it is the signed `build`; never loses the installed one.
  [[nodiscard]] InstallResult swap(const std::filesystem::path& bundle,
                                   const std::filesystem::path& newApp, long long build);

 private:
  std::optional<std::filesystem::path> _bundle;
  std::unique_ptr<InstallTools> _tools;
};

}  // namespace karvo
