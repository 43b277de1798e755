// The URL opener over QDesktopServices.
#include "url_launcher_plugin.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <optional>

#include "call_arguments.h"
#include "method_channel.h"

namespace karvo::toolkit::services {

namespace {

// The URL of a call, or nothing when it is missing, too long or malformed.
std::optional<QUrl> urlArgument(const Value& arguments) {
  const std::optional<QString> text = detail::stringArgument(arguments, "url");
  // The limit counts UTF-8 bytes, not characters: 40000 two-byte letters make 80000 bytes and are
  // rejected, while exactly 65536 bytes pass.
  if (!text || text->isEmpty() || text->toUtf8().size() > kMaxUrlBytes) return std::nullopt;
  QUrl url(*text, QUrl::StrictMode);
  // Text without a scheme, such as "example.org/x", parses as a relative URL and is rejected here.
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
  // A mailto URL has no host, so only web URLs must have one.
  if (web && url.host().isEmpty()) return std::nullopt;
  return url;
}

bool isSupported(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
         scheme == QLatin1String("mailto");
}

}  // namespace

bool openWithDesktopServices(const QUrl& url) {
  // The cast also yields null when no application object exists.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  return QDesktopServices::openUrl(url);
}

UrlLauncherPlugin::UrlLauncherPlugin(UrlOpener opener) : opener_(std::move(opener)) {}

UrlLauncherPlugin::~UrlLauncherPlugin() {
  // The handler captures this, so it must be removed before the plugin goes; the messenger must
  // still be alive here. An unregistered plugin has nothing to remove.
  if (platform_) MethodChannel(*platform_, kUrlLauncherChannel).setMethodCallHandler({});
}

void UrlLauncherPlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kUrlLauncherChannel)
      .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
        if (call.method != "canLaunch" && call.method != "launch") {
          result.notImplemented();
          return;
        }
        const std::optional<QUrl> url = urlArgument(call.arguments);
        if (call.method == "canLaunch") {
          // A missing or malformed URL answers false here, not an error.
          result.success(url.has_value() && isSupported(*url));
          return;
        }
        if (!url) {
          result.error("bad_args", "launch requires a url");
          return;
        }
        if (!isSupported(*url)) {
          result.error("unsupported_scheme",
                       "cannot open links of scheme " + url->scheme().toLower().toStdString());
          return;
        }
        // An opener that returns false is still a successful call, whose value is false.
        result.success(opener_(*url));
      });
}

}  // namespace karvo::toolkit::services
