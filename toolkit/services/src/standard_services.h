// The seven standard native services of the desktop runner, registered in the runner's order.
#pragma once

#include <QStringList>

#include "plugin_registry.h"

namespace karvo::toolkit::services {

class SingleInstance;

// Registers, in this order: DeepLinkPlugin (with the launch link from `arguments`, the process
// arguments, and the later links that `singleInstance` receives, when given), RemoteControlPlugin
// (the commands `singleInstance` receives, when given), ConnectivityPlugin
// (QNetworkInformation), SecureStoragePlugin (the user's keychain), AppDirectoriesPlugin,
// PreferencesPlugin (the default preferences file) and UrlLauncherPlugin (QDesktopServices).
// The engine plugin comes after these and is the runner's to add.
void registerStandardServices(PluginRegistry& registry, const QStringList& arguments,
                              SingleInstance* singleInstance = nullptr);

}  // namespace karvo::toolkit::services
