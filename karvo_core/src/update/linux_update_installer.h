// The Linux installer: unpacks the release archive into a private folder, checks the bundle in it,
// puts it beside the installed bundle and switches the bundle path over to it in one rename, then
// relaunches; opens the archive for the user when the installed bundle cannot be replaced.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "update/install_tools.h"
#include "update/update_installer.h"

namespace karvo {

class LinuxUpdateInstaller final : public UpdateInstaller {
 public:
  // `bundle`: the installed bundle path (a folder, or a link to the current versioned folder), none
  // for a build-tree run.
  LinuxUpdateInstaller(std::optional<std::filesystem::path> bundle,
                       std::unique_ptr<InstallTools> tools);

  // The bundle of the running executable: the parent of bin/ when bin/app-info.json exists, or the
  // link beside it that points there (an updated install runs from a versioned folder).
  [[nodiscard]] static std::optional<std::filesystem::path> runningBundle();
  [[nodiscard]] static std::optional<std::filesystem::path> bundleOf(
      const std::filesystem::path& executable);
  // Creates and deletes ".karvo-write-probe" in the folder.
  [[nodiscard]] static bool writable(const std::filesystem::path& folder);
  // Removes what an interrupted install left: versioned folders the bundle no longer points at,
  // the spare link, the unpack folders no running install holds; puts back a bundle an older
  // installer stranded in ".NAME-previous". Called once at start-up, before any install.
  static void cleanUp(const std::filesystem::path& bundle);

  bool canInstall() override { return true; }
  InstallResult install(const std::filesystem::path& file, const PlatformRelease& release) override;

  // Replaces the bundle with `newApp` if it is the signed `build`; the bundle path names a
  // complete app at every instant. `openedManually` when this file system cannot switch a plain
  // folder atomically (nothing changed then; the caller opens the archive instead).
  [[nodiscard]] InstallResult swap(const std::filesystem::path& bundle,
                                   const std::filesystem::path& newApp, long long build);

 private:
  std::optional<std::filesystem::path> _bundle;
  std::unique_ptr<InstallTools> _tools;
};

}  // namespace karvo
