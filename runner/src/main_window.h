// The main window: hosts the UI's root component in the toolkit's view, at a fixed 390 × 720
// content size, centred, not resizable, with the native plugins registered in their order.
#pragma once

#include <QQuickView>
#include <functional>
#include <memory>

#include "messenger.h"
#include "plugin_registry.h"

namespace karvo::runner {

// Registers the native plugins that the UI needs, in order, with the registry.
using PluginSetup = std::function<void(toolkit::PluginRegistry&)>;

class MainWindow : public QQuickView {
  Q_OBJECT
 public:
  static constexpr QSize kContentSize{390, 720};

  explicit MainWindow(const PluginSetup& registerPlugins);
  ~MainWindow() override;

  toolkit::Messenger& messenger() { return *messenger_; }
  toolkit::PluginRegistry& registry() { return *registry_; }

 protected:
  // A close while the tunnel runs is held: the UI asks what to do with the tunnel first.
  bool event(QEvent* event) override;

 private:
  void _holdFixedSize();

  std::unique_ptr<toolkit::Messenger> messenger_;
  std::unique_ptr<toolkit::PluginRegistry> registry_;
};

}  // namespace karvo::runner
