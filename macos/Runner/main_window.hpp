// The main window: the view App draws into, the two channels, the plug-ins,
// and the App library loaded into it.
#pragma once

#include "macos/Runner/bridge_handler.hpp"
#include "macos/Runner/embedding/host_api.hpp"
#include "macos/Runner/event_handler.hpp"
#include "macos/Runner/host_channels.hpp"
#include "macos/Runner/linux_services.hpp"

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QQuickView;

namespace zorvik {

class MainVantelWindow final : public embedding::HostApi {
 public:
  static constexpr char bridge_channel[] = "vantel.zorvi/bridge";
  static constexpr char event_channel_name[] = "vantel.zorvi/event";

  struct Services {
    platform::Dispatcher& dispatcher;
    platform::NotificationCenter& local_center;
    platform::NotificationCenter& darwin_center;
    platform::SystemLog& system_log;
    platform::UserDefaults& defaults;
    PrivilegedHelperManager& helper;
    TunnelManager& tunnel;
    FLogger& logger;
  };

  explicit MainVantelWindow(Services services);
  // Clears the engine output callback: texts after this are dropped.
  ~MainVantelWindow() override;

  // Builds the view, the channels and the plug-ins, then loads App from
  // `app_library`. False (with `error` set) when App cannot be loaded.
  bool awakeFromNib(const QString& app_library, const QStringList& app_arguments);
  QString error() const { return error_; }

  void handleBridgeCall(const embedding::MethodCall& call, const embedding::ReplyFn& reply) {
    bridge_.handleBridgeCall(call, reply);
  }
  bool systemProxyEnabled() const { return bridge_.systemProxyEnabled(); }
  QQuickView* view() const { return view_.get(); }

  // HostApi
  embedding::MethodChannel* method_channel(const QString& name) override;
  embedding::EventChannel* event_channel(const QString& name) override;
  const embedding::PluginRegistry& plugins() const override { return registry_; }
  void system_navigator_pop() override;

  // The quit sequence: App's own quit and closing the window where no tray
  // icon can bring it back both go through it.
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }
  void quit();

 private:
  Services s_;
  BridgeHandler bridge_;
  std::shared_ptr<EventHandler> event_handler_;
  std::unique_ptr<HostMethodChannel> method_channel_;
  std::unique_ptr<HostEventChannel> event_channel_;

  LinuxDeviceInfo device_info_;
  LinuxAppGroupDirectory app_group_;
  LinuxPackageInfo package_info_;
  LinuxPaths paths_;
  LinuxScreenInfo screen_info_;
  std::unique_ptr<SettingsPreferences> preferences_;
  DesktopUrlLauncher url_launcher_;
  std::unique_ptr<QtWindowManager> window_manager_;
  embedding::PluginRegistry registry_;

  QLibrary app_;                       // unloaded last: App's code runs until the view is gone
  std::unique_ptr<QQuickView> view_;   // destroyed before the channels and App's library
  QString error_;
  std::function<void()> quit_;
};

}  // namespace zorvik
