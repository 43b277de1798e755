// The network-connectivity monitor.
#include "connectivity_plugin.h"

#include <QDebug>

namespace karvo::toolkit::services {

namespace {

// Turns the operating system's network state into a list of connection kinds, answers it on
// request and pushes changes to a listener. NetworkInformationSource merges two Qt signals into
// changed(), which carries no data, so ConnectivityPlugin reads kinds() again each time. lastSent_
// holds the list last seen and filters out repeats, while sink_ is set only between onListen and
// onCancel.
Value toValue(const QStringList& kinds) {
  List list;
  for (const QString& k : kinds) list.emplace_back(k.toStdString());
  return list;
}

}  // namespace

QStringList connectionKindsFrom(QNetworkInformation::Reachability reachability,
                                QNetworkInformation::TransportMedium medium) {
  using Reachability = QNetworkInformation::Reachability;
  using Medium = QNetworkInformation::TransportMedium;
  // A local-only or site-only network is still a connection; whether the internet answers is
  // for the application's own checks.
  if (reachability == Reachability::Disconnected) return {QStringLiteral("none")};
  // There is no default label, so a compiler can warn about a medium that is not handled here.
  // Unknown ends as "other": the machine is connected, but over what is not known.
  switch (medium) {
    case Medium::WiFi:
      return {QStringLiteral("wifi")};
    case Medium::Ethernet:
      return {QStringLiteral("ethernet")};
    case Medium::Cellular:
      return {QStringLiteral("mobile")};
    case Medium::Bluetooth:
      return {QStringLiteral("bluetooth")};
    case Medium::Unknown:
      break;
  }
  return {QStringLiteral("other")};
}

NetworkInformationSource::NetworkInformationSource(QObject* parent) : ConnectivitySource(parent) {
  // The platform's default backend (NetworkManager on Linux) knows the medium; any backend that
  // knows reachability is better than none.
  if (QNetworkInformation::instance() != nullptr || QNetworkInformation::loadDefaultBackend() ||
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    info_ = QNetworkInformation::instance();
  }
  // Without a backend nothing is connected below, so changed() is not emitted from here and
  // kinds() keeps answering "other".
  if (info_ == nullptr) {
    qInfo("karvo: no network information backend; connectivity is reported as \"other\"");
    return;
  }
  // Both signals are forwarded to changed() and their arguments dropped. With this as the
  // receiver, Qt breaks the connections when the source is destroyed, which matters because info_
  // lives longer.
  connect(info_, &QNetworkInformation::reachabilityChanged, this, &ConnectivitySource::changed);
  connect(info_, &QNetworkInformation::transportMediumChanged, this, &ConnectivitySource::changed);
}

QStringList NetworkInformationSource::kinds() const {
  if (info_ == nullptr) return {QStringLiteral("other")};
  return connectionKindsFrom(info_->reachability(), info_->transportMedium());
}

// The source must not be null: kinds() is called on it without a check.
ConnectivityPlugin::ConnectivityPlugin(std::unique_ptr<ConnectivitySource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
  connect(source_.get(), &ConnectivitySource::changed, this, &ConnectivityPlugin::_sourceChanged);
}

ConnectivityPlugin::~ConnectivityPlugin() {
  // The handler captures this, so it has to be taken off the messenger before the plugin is gone.
  // The messenger must therefore outlive the plugin.
  if (platform_) MethodChannel(*platform_, kConnectivityChannel).setMethodCallHandler({});
}

void ConnectivityPlugin::registerWith(BinaryMessenger& platform) {
  platform_ = &platform;
  MethodChannel(platform, kConnectivityChannel)
      .setMethodCallHandler([this](const MethodCall& call, const MethodResultSink& result) {
        if (call.method == "check") {
          result.success(toValue(source_->kinds()));
        } else {
          result.notImplemented();
        }
      });
  events_ = std::make_unique<EventChannel>(platform, kConnectivityEventChannel);
  events_->setStreamHandler(this);
}

void ConnectivityPlugin::_sourceChanged() {
  const QStringList kinds = source_->kinds();
  // Reachability and medium change in two signals for one event; the listener hears it once.
  if (kinds == lastSent_) return;
  // From ["wifi"] to ["ethernet"], the first signal that reads the new list stores and sends it; a
  // second one reading the same list returns above.
  lastSent_ = kinds;
  if (sink_) sink_->success(toValue(kinds));
}

std::optional<MethodError> ConnectivityPlugin::onListen(const Value&, EventSink sink) {
  sink_ = sink;
  // The current list becomes the baseline without being sent. A listener that attaches during
  // ["wifi"] hears nothing until the list differs, for example ["none"].
  lastSent_ = source_->kinds();
  return std::nullopt;
}

std::optional<MethodError> ConnectivityPlugin::onCancel(const Value&) {
  sink_.reset();
  return std::nullopt;
}

}  // namespace karvo::toolkit::services
