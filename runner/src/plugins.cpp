// Plugin registration of the desktop runner.
#include "plugins.h"

#include "standard_services.h"
#ifdef KARVO_HAS_ENGINE_PLUGIN
#include "karvo_engine_plugin.h"
#endif

namespace karvo::runner {

void registerPlugins(toolkit::PluginRegistry& registry, const QStringList& arguments,
                     toolkit::services::SingleInstance* singleInstance) {
  toolkit::services::registerStandardServices(registry, arguments, singleInstance);
  // The engine plugin's slot: it is registered last once the plugin is part of the build.
#ifdef KARVO_HAS_ENGINE_PLUGIN
  registry.add(engine::createKarvoEnginePlugin());
#endif
}

}  // namespace karvo::runner
