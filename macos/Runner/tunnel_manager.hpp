// The host's tunnel manager on Linux: installs the tunnel service (a system
// unit, through pkexec), starts and stops the tunnel through the service's
// Unix socket, relays its provider messages, and watches its status.
#pragma once

#include "macos/Runner/alerts.hpp"
#include "macos/Runner/assets_helper.hpp"
#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/notification_center.hpp"
#include "macos/Runner/platform/system_log.hpp"
#include "macos/Runner/platform/user_defaults.hpp"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zorvik {

// Local notifications the approval and restart alerts answer.
inline constexpr char ExtensionNeedsUserApproval[] = "ExtensionNeedsUserApproval";
inline constexpr char ExtensionNeedsReboot[] = "ExtensionNeedsReboot";

struct ExtensionState {
  enum class Kind { active, unknown, notInstalled, waitingForUser, waitingForReboot } kind;
  QString text;  // active: the version; unknown: the reason
  friend bool operator==(const ExtensionState&, const ExtensionState&) = default;
};

struct TunnelInstallation {
  QString bundled_service;  // the service program shipped beside the host
  QString bundled_engine;   // the engine library shipped beside the host
  QString installed_dir;    // where both are installed
  QString unit_dir;         // systemd's folder of system units
  QString socket_path;      // the service's socket
  QString pending_marker;   // written while an installation waits for the user
  QString pkexec = QStringLiteral("pkexec");
  QString systemctl = QStringLiteral("systemctl");
  unsigned user_id = 0;     // the user the service serves

  QString installed_service() const;
  static TunnelInstallation system_default(const QString& program_dir);
};

class LinuxTunnelManager final : public TunnelManager {
 public:
  LinuxTunnelManager(TunnelInstallation where, QString host_version, platform::Dispatcher& dispatcher,
                     platform::SystemLog& log, platform::NotificationCenter& local_center,
                     platform::NotificationCenter& darwin_center, platform::UserDefaults& defaults,
                     QString acl_dir);
  ~LinuxTunnelManager() override;

  void set_b_env(ZorvikEnv env) override;
  std::optional<ZorvikEnv> b_env() const override;
  void start_mode_tun(const QString& outbound) override;
  int status() const override { return status_.load(); }
  void stop() override;
  void sendMessage(const QString& type, const QString& msg, MessageReply reply) override;

  // The steps of a start, each blocking its (background) caller.
  ExtensionState querySystemExtension();
  bool installSystemExtension();
  bool ensureSystemExtensionInstalled();
  void startTunnel(const QString& outbound);
  void stop_now();

  QString install_script() const;
  AssetsHelper& assets() { return assets_; }
  const QString& tunnelExtensionVersion() const { return version_; }

 private:
  std::optional<QJsonObject> call(const QJsonObject& request, std::chrono::milliseconds limit,
                                  QString* failure = nullptr);
  void watch_loop();
  // Takes a status the service reported (an answer or a watch event), unless
  // a newer one was taken already; `first` starts over (a new watch
  // connection, perhaps to a restarted service).
  void take_status(const QJsonObject& report, bool first = false);
  void lose_status();

  TunnelInstallation where_;
  QString version_;
  platform::Dispatcher& dispatcher_;
  platform::SystemLog& log_;
  platform::NotificationCenter& local_center_;
  platform::NotificationCenter& darwin_center_;
  AssetsHelper assets_;
  mutable std::mutex env_lock_;
  std::optional<ZorvikEnv> env_;
  std::atomic<int> status_{0};
  std::mutex status_lock_;
  qint64 status_changes_ = -1;  // of the last status taken; under status_lock_
  // The watch connection's thread and the pipe that ends it.
  int wake_[2] = {-1, -1};
  std::thread watcher_;
  PendingWork pending_;
};

// Shows the approval and restart alerts when their notifications come (on
// the main thread, one at a time). "打开系统设置" runs `approve` (on Linux the
// approval is the installation's password prompt) and "重启" runs `restart`.
class ExtensionAlerts {
 public:
  ExtensionAlerts(platform::NotificationCenter& local_center, platform::Dispatcher& dispatcher,
                  Alerts& alerts, std::function<void()> approve, std::function<void()> restart);
  ~ExtensionAlerts();

 private:
  platform::NotificationCenter& center_;
  platform::NotificationCenter::Token approval_ = 0;
  platform::NotificationCenter::Token reboot_ = 0;
};

}  // namespace zorvik
