// The deep-link receiver: hands the UI the link the application was started with and every link
// that reaches it later (from a second launch, see single_instance.h).
//
// Channels:
//   "karvo/deep_link" (method channel)
//     "getInitialLink"  no arguments → the launch link (string) or null. It stays the same for
//                       the life of the process; asking again gives the same answer.
//   "karvo/deep_link/events" (event channel)
//     every later link as one string event, in arrival order.
//
// Only karvo:// and ostrel:// links of at most kMaxLinkBytes are accepted; anything else is
// dropped before it reaches the UI. Links that arrive while nobody listens are kept, at most
// kMaxPendingLinks of the newest, and delivered in order as soon as a listener attaches: a link
// the user clicked before the UI was ready must not be lost, while a flood cannot grow the buffer.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <optional>

#include "event_channel.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::toolkit::services {

inline constexpr char kDeepLinkChannel[] = "karvo/deep_link";
inline constexpr char kDeepLinkEventChannel[] = "karvo/deep_link/events";
// Longer links are refused (UTF-8 bytes of the link text).
inline constexpr qsizetype kMaxLinkBytes = 8 * 1024;
inline constexpr size_t kMaxPendingLinks = 16;

// True when `text` is a well-formed absolute URL with the scheme karvo or ostrel (any case) and at
// most kMaxLinkBytes long.
[[nodiscard]] bool isAcceptedLink(const QString& text);

// The first accepted link among `arguments` as QCoreApplication::arguments() gives them (the
// first element, the program, is skipped).
[[nodiscard]] std::optional<QString> linkFromArguments(const QStringList& arguments);

class DeepLinkPlugin : public QObject, public Plugin, private StreamHandler {
  Q_OBJECT
 public:
  explicit DeepLinkPlugin(const QStringList& arguments, QObject* parent = nullptr);
  ~DeepLinkPlugin() override;

  [[nodiscard]] std::string name() const override { return "DeepLinkPlugin"; }
  void registerWith(BinaryMessenger& platform) override;

  [[nodiscard]] const std::optional<QString>& initialLink() const { return initialLink_; }

 public slots:
  // A link that reached the running application. Links that are not accepted are dropped with a
  // log line.
  void deliverLink(const QString& link);

 private:
  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override;
  std::optional<MethodError> onCancel(const Value& arguments) override;

  std::optional<QString> initialLink_;
  BinaryMessenger* platform_ = nullptr;
  std::unique_ptr<EventChannel> events_;
  std::optional<EventSink> sink_;
  std::deque<QString> pending_;
};

}  // namespace karvo::toolkit::services
