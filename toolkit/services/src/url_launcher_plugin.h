// The URL opener: opens web and mail links in the user's programs.
//
// Channel "karvo/url_launcher" (method channel); arguments {"url": string}:
//   "canLaunch"  → true when the URL is one this service opens, false otherwise
//   "launch"     → true when the system took the URL, false when no program could open it
// Errors of "launch" (details null): ("bad_args", "launch requires a url") for a missing or
// malformed URL; ("unsupported_scheme", "cannot open links of scheme " + scheme) for any scheme
// other than http, https and mailto.
//
// Only those three schemes are opened: a URL can come from outside (a catalog, an import link),
// and other schemes could open local files (file:) or start arbitrary registered handlers.
#pragma once

#include <QUrl>
#include <functional>

#include "plugin_registry.h"

namespace karvo::toolkit::services {

inline constexpr char kUrlLauncherChannel[] = "karvo/url_launcher";
inline constexpr qsizetype kMaxUrlBytes = 64 * 1024;

// Opens a URL; answers whether the system took it.
using UrlOpener = std::function<bool(const QUrl&)>;

// QDesktopServices::openUrl; false when the process has no QGuiApplication.
[[nodiscard]] bool openWithDesktopServices(const QUrl& url);

class UrlLauncherPlugin : public Plugin {
 public:
  explicit UrlLauncherPlugin(UrlOpener opener = openWithDesktopServices);
  ~UrlLauncherPlugin() override;

  [[nodiscard]] std::string name() const override { return "UrlLauncherPlugin"; }
  void registerWith(BinaryMessenger& platform) override;

 private:
  UrlOpener opener_;
  BinaryMessenger* platform_ = nullptr;
};

}  // namespace karvo::toolkit::services
