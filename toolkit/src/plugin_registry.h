// The plugin registry: native plugins register with it once, in the runner's order, and reach
// the platform end of the messenger through it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "messenger.h"

namespace karvo::toolkit {

class Plugin {
 public:
  virtual ~Plugin() = default;
  [[nodiscard]] virtual std::string name() const = 0;
  // Installs the plugin's channel handlers on the platform end.
  virtual void registerWith(BinaryMessenger& platform) = 0;
};

class PluginRegistry {
 public:
  explicit PluginRegistry(Messenger& messenger) : messenger_(messenger) {}
  ~PluginRegistry();

  // Takes ownership and registers the plugin at once. Plugins are destroyed in reverse order.
  void add(std::unique_ptr<Plugin> plugin);
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] Plugin* find(const std::string& name) const;

 private:
  Messenger& messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace karvo::toolkit
