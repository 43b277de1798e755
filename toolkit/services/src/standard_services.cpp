// Registration of the standard native services.
#include "standard_services.h"

#include "app_directories_plugin.h"
#include "connectivity_plugin.h"
#include "deep_link_plugin.h"
#include "preferences_plugin.h"
#include "remote_control_plugin.h"
#include "secure_storage_plugin.h"
#include "single_instance.h"
#include "url_launcher_plugin.h"

namespace karvo::toolkit::services {

// Builds each plugin, connects the two that depend on the single instance, and moves ownership
// into the registry in a fixed order. Links and commands come from the single instance as signals,
// and command answers go back the same way. With a null singleInstance the same plugins are
// registered, only unconnected.
void registerStandardServices(PluginRegistry& registry, const QStringList& arguments,
                              SingleInstance* singleInstance) {
  auto links = std::make_unique<DeepLinkPlugin>(arguments);
  if (singleInstance) {
    QObject::connect(singleInstance, &SingleInstance::linkReceived, links.get(),
                     &DeepLinkPlugin::deliverLink);
  }
  // Connect before this line: the move leaves links null, while the plugin keeps its address, so
  // the connections stay valid.
  registry.add(std::move(links));
  auto remoteControl = std::make_unique<RemoteControlPlugin>();
  if (singleInstance) {
    QObject::connect(singleInstance, &SingleInstance::commandReceived, remoteControl.get(),
                     &RemoteControlPlugin::deliverCommand);
    // The return path: answerCommand needs the id that commandReceived gave out.
    QObject::connect(remoteControl.get(), &RemoteControlPlugin::answered, singleInstance,
                     &SingleInstance::answerCommand);
  }
  registry.add(std::move(remoteControl));
  registry.add(std::make_unique<ConnectivityPlugin>(std::make_unique<NetworkInformationSource>()));
  registry.add(std::make_unique<SecureStoragePlugin>(
      std::make_unique<KeychainBackend>(secureStorageServiceName())));
  registry.add(std::make_unique<AppDirectoriesPlugin>());
  registry.add(std::make_unique<PreferencesPlugin>());
  registry.add(std::make_unique<UrlLauncherPlugin>());
}

}  // namespace karvo::toolkit::services
