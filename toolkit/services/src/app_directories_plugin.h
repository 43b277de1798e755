// The application-directories service: where the application keeps its files.
//
// Channel "karvo/app_directories" (method channel); no arguments; each answers a path string:
//   "getApplicationSupportDirectory"    the user's data folder for this application
//                                       (<generic data location>/ostrel, ~/.local/share/ostrel
//                                       by default); created with mode 0700 when missing
//   "getDownloadsDirectory"             the user's downloads folder, or null when there is none
//   "getTemporaryDirectory"             the temporary folder
//   "getApplicationDocumentsDirectory"  the user's documents folder, or null when there is none
// Error: ("failed", "cannot create " + path) when the support folder cannot be made.
#pragma once

#include <QString>

#include "plugin_registry.h"

namespace karvo::toolkit::services {

inline constexpr char kAppDirectoriesChannel[] = "karvo/app_directories";

// The support folder's path; `create` makes it (mode 0700, parents as needed) when missing.
// An empty result means it could not be made.
[[nodiscard]] QString applicationSupportDirectory(bool create);

class AppDirectoriesPlugin : public Plugin {
 public:
  ~AppDirectoriesPlugin() override;
  [[nodiscard]] std::string name() const override { return "AppDirectoriesPlugin"; }
  void registerWith(BinaryMessenger& platform) override;

 private:
  BinaryMessenger* platform_ = nullptr;
};

}  // namespace karvo::toolkit::services
