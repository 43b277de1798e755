// Plugin registration of the desktop runner.
#include "plugins.h"

#ifdef KARVO_HAS_STANDARD_SERVICES
#include "standard_services.h"
#endif
#ifdef KARVO_HAS_ENGINE_PLUGIN
#include "karvo_engine_plugin.h"
#endif

namespace karvo::runner {

void registerPlugins(toolkit::PluginRegistry& registry, const QStringList& arguments) {
#ifdef KARVO_HAS_STANDARD_SERVICES
  toolkit::services::registerStandardServices(registry, arguments);
#else
  (void)arguments;
#endif
#ifdef KARVO_HAS_ENGINE_PLUGIN
  registry.add(engine::createKarvoEnginePlugin());
#else
  (void)registry;
#endif
}

}  // namespace karvo::runner
