// The native plugins the UI needs, registered in this order: the deep-link receiver, the
// network-connectivity monitor, secure storage, the application directories, the preferences
// store, the URL opener, and last the engine plugin.
#pragma once

#include <QStringList>

#include "plugin_registry.h"

namespace karvo::runner {

void registerPlugins(toolkit::PluginRegistry& registry, const QStringList& arguments);

}  // namespace karvo::runner
