// The installer interface of the update flow and its outcomes.
#pragma once

#include <filesystem>
#include <string>

#include "update/release_document.h"

namespace karvo {

enum class InstallOutcome { started, needsPermission, openedManually, failed };

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::failed;
  std::string message;  // empty except for failures
};

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  [[nodiscard]] virtual bool canInstall() = 0;
  [[nodiscard]] virtual InstallResult install(const std::filesystem::path& file,
                                              const PlatformRelease& release) = 0;
};

}  // namespace karvo
