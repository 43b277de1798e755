// How this device identifies itself to the catalog server: its device id and operating system,
// sent as two request headers. The device id is a secret of the device: it goes into request
// headers only, never into a log or journal line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace karvo {

struct DeviceIdentity {
  std::string hwid;  // the device identifier kept in secure storage
  std::string deviceOs = "macos";

  // "X-HWID": hwid, then "X-Device-OS": deviceOs.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"X-HWID", hwid}, {"X-Device-OS", deviceOs}};
  }
};

}  // namespace karvo
