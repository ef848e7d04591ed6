// The host's side of the method channel "vantel.zorvi/bridge": every method
// App may call, the host's actions for it, and its reply.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "macos/Runner/flogger.hpp"
#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/system_log.hpp"
#include "macos/Runner/platform/user_defaults.hpp"

#include <optional>

namespace zorvik {

class BridgeHandler {
 public:
  struct Services {
    PrivilegedHelperManager& helper;
    TunnelManager& tunnel;
    platform::UserDefaults& defaults;
    FLogger& logger;
    platform::Dispatcher& dispatcher;
    platform::SystemLog& system_log;
  };

  static constexpr int http_port = 1088;
  static constexpr int socks_port = 1086;

  explicit BridgeHandler(Services services) : s_(services) {}

  // Main thread, one call at a time; replies exactly once, at the end.
  void handleBridgeCall(const embedding::MethodCall& call, const embedding::ReplyFn& reply);

  // True while the helper was last asked, successfully, to turn the system
  // proxy on. Main thread only.
  bool systemProxyEnabled() const { return systemProxyEnabled_; }

 private:
  // Each returns the helper failure to show once the reply has gone, if any.
  std::optional<HelperCallResult> start_mode_system(const QString& outbound);
  void start_mode_tun(const QString& outbound);
  std::optional<HelperCallResult> stop();
  // Queues the helper failure alert behind the reply just sent.
  void alert_after_reply(const std::optional<HelperCallResult>& failure);

  Services s_;
  bool systemProxyEnabled_ = false;
};

}  // namespace zorvik
