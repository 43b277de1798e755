// Where the helper daemon listens and where its core log lies.
#include "helper_paths.h"

#include <karvo_build_settings.h>

#include <cstdlib>
#include <string_view>

namespace karvo::engine {
namespace {

const char* socketOverride() {
  if (karvo::settings::developmentCaFile.empty()) return nullptr;
  const char* value = std::getenv(kHelperSocketOverride);
  return value && *value ? value : nullptr;
}

}  // namespace

std::string helperSocketPath() {
  const char* override = socketOverride();
  return override ? override : kHelperSocketPath;
}

std::string daemonRoot() {
  const char* override = socketOverride();
  if (!override) return {};
  // ostrel-helper-dev ROOT keeps everything under ROOT.
  const std::string socket = override;
  const std::string_view tail = kHelperSocketPath;
  if (socket.size() > tail.size() && socket.ends_with(tail)) {
    return socket.substr(0, socket.size() - tail.size());
  }
  return {};
}

std::string coreLogPath() {
  return daemonRoot() + kCoreLogPath;
}

}  // namespace karvo::engine
