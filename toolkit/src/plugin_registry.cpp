// Plugin registry.
#include "plugin_registry.h"

namespace karvo::toolkit {

// Owns the plugins in the order they were added; the destructor pops from the back because a
// vector does not promise the order in which it destroys its elements.
PluginRegistry::~PluginRegistry() {
  while (!plugins_.empty()) plugins_.pop_back();
}

void PluginRegistry::add(std::unique_ptr<Plugin> plugin) {
  plugin->registerWith(messenger_.platform());
  plugins_.push_back(std::move(plugin));
}

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) out.push_back(p->name());
  return out;
}

Plugin* PluginRegistry::find(const std::string& name) const {
  // With duplicate names the earliest added wins.
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

}  // namespace karvo::toolkit
