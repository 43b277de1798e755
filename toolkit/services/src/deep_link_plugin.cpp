// The deep-link receiver.
#include "deep_link_plugin.h"

#include <QDebug>
#include <QUrl>

namespace karvo::toolkit::services {

// Filters links by size, form and scheme, then hands them to the UI in two ways. The constructor
// picks the launch link once from the arguments, and getInitialLink repeats it. Later links enter
// through deliverLink, which sends them straight to an active listener or queues them in pending_
// until onListen empties the queue.
bool isAcceptedLink(const QString& text) {
  // The limit counts UTF-8 bytes, not characters: "é" counts as two, and a link of exactly 8192
  // bytes still passes.
  if (text.isEmpty() || text.toUtf8().size() > kMaxLinkBytes) return false;
  const QUrl url(text, QUrl::StrictMode);
  // A relative URL has no scheme, so ordinary arguments such as a file path stop here.
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("karvo") || scheme == QLatin1String("ostrel");
}

std::optional<QString> linkFromArguments(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (isAcceptedLink(arguments[i])) return arguments[i];
  }
  return std::nullopt;
}

DeepLinkPlugin::DeepLinkPlugin(const QStringList& arguments, QObject* parent)
    : QObject(parent), initialLink_(linkFromArguments(arguments)) {}

DeepLinkPlugin::~DeepLinkPlugin() {
  if (platform_) MethodChannel(*platform_, kDeepLinkChannel).setMethodCallHandler({});
}

void DeepLinkPlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kDeepLinkChannel)
      .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
        if (call.method == "getInitialLink") {
          result.success(initialLink_ ? Value(initialLink_->toStdString()) : Value());
        } else {
          result.notImplemented();
        }
      });
  events_ = std::make_unique<EventChannel>(platform, kDeepLinkEventChannel);
  events_->setStreamHandler(this);
}

void DeepLinkPlugin::deliverLink(const QString& link) {
  if (!isAcceptedLink(link)) {
    // The link itself may carry an access key: log only its size.
    qWarning("karvo: deep link refused (%lld bytes)", static_cast<long long>(link.size()));
    return;
  }
  // A sink can be present and yet no longer active; the link is then queued instead of being sent
  // to it.
  if (sink_ && sink_->active()) {
    sink_->success(link.toStdString());
    return;
  }
  // Size grows by one per call, so testing for equality is enough. With 16 links waiting, the 17th
  // pushes out the first and links 2 to 17 remain.
  if (pending_.size() == kMaxPendingLinks) pending_.pop_front();
  pending_.push_back(link);
}

std::optional<MethodError> DeepLinkPlugin::onListen(const Value&, EventSink sink) {
  sink_ = sink;
  // The app end installs its listener before it asks to listen, so these reach it, in order.
  while (!pending_.empty()) {
    sink_->success(pending_.front().toStdString());
    pending_.pop_front();
  }
  return std::nullopt;
}

std::optional<MethodError> DeepLinkPlugin::onCancel(const Value&) {
  // From here on deliverLink queues again, until the next onListen.
  sink_.reset();
  return std::nullopt;
}

}  // namespace karvo::toolkit::services
