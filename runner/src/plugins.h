// The native plugins the UI needs, registered in this order: the deep-link receiver, the
// network-connectivity monitor, secure storage, the application directories, the preferences
// store, the URL opener, and last the engine plugin.
#pragma once

#include <QStringList>

#include "plugin_registry.h"

namespace karvo::toolkit::services {
class SingleInstance;
}

namespace karvo::runner {

// `singleInstance`, when given, hands the links of later launches to the deep-link receiver.
void registerPlugins(toolkit::PluginRegistry& registry, const QStringList& arguments,
                     toolkit::services::SingleInstance* singleInstance);

}  // namespace karvo::runner
