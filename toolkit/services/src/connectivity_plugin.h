// The network-connectivity monitor: which kinds of network connection the machine has now, and
// every change of them.
//
// Channels:
//   "karvo/connectivity" (method channel)
//     "check"  no arguments → a list of connection kinds, now.
//   "karvo/connectivity/events" (event channel)
//     the list of kinds whenever it changes (the same list twice in a row is sent once). A new
//     listener gets only later changes; it calls "check" for the current list.
//
// Connection kinds: "wifi", "ethernet", "mobile", "bluetooth", "other", or the list ["none"]
// when the machine has no network. The list holds one kind on this platform (the medium of the
// default route).
#pragma once

#include <QNetworkInformation>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

#include "event_channel.h"
#include "method_channel.h"
#include "plugin_registry.h"

namespace karvo::toolkit::services {

inline constexpr char kConnectivityChannel[] = "karvo/connectivity";
inline constexpr char kConnectivityEventChannel[] = "karvo/connectivity/events";

// The connection kinds for a reachability and a transport medium.
[[nodiscard]] QStringList connectionKindsFrom(QNetworkInformation::Reachability reachability,
                                              QNetworkInformation::TransportMedium medium);

// Where the kinds come from; replaced by a fake in tests.
class ConnectivitySource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  [[nodiscard]] virtual QStringList kinds() const = 0;
 signals:
  void changed();
};

// The operating system's notifier through QNetworkInformation's default backend. With no backend
// the machine is taken to be online over an unknown medium: ["other"].
class NetworkInformationSource : public ConnectivitySource {
  Q_OBJECT
 public:
  explicit NetworkInformationSource(QObject* parent = nullptr);
  [[nodiscard]] QStringList kinds() const override;
  [[nodiscard]] bool hasBackend() const { return info_ != nullptr; }

 private:
  QNetworkInformation* info_ = nullptr;  // owned by Qt, lives until the application ends
};

class ConnectivityPlugin : public QObject, public Plugin, private StreamHandler {
  Q_OBJECT
 public:
  explicit ConnectivityPlugin(std::unique_ptr<ConnectivitySource> source,
                              QObject* parent = nullptr);
  ~ConnectivityPlugin() override;

  [[nodiscard]] std::string name() const override { return "ConnectivityPlugin"; }
  void registerWith(BinaryMessenger& platform) override;

 private:
  std::optional<MethodError> onListen(const Value& arguments, EventSink sink) override;
  std::optional<MethodError> onCancel(const Value& arguments) override;
  void _sourceChanged();

  std::unique_ptr<ConnectivitySource> source_;
  BinaryMessenger* platform_ = nullptr;
  std::unique_ptr<EventChannel> events_;
  std::optional<EventSink> sink_;
  QStringList lastSent_;
};

}  // namespace karvo::toolkit::services
