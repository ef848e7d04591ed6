// Linux implementations of the services App and the channel handler use.
#pragma once

#include "macos/Runner/embedding/plugins.hpp"
#include "macos/Runner/host_services.hpp"

#include <QSettings>

#include <memory>
#include <mutex>

class QWindow;

namespace zorvik {

class LinuxDeviceInfo final : public embedding::DeviceInfo {
 public:
  embedding::DeviceDescription describe() const override;
};

class LinuxAppGroupDirectory final : public embedding::AppGroupDirectory {
 public:
  QString directory(const QString& group_id) const override;
};

class LinuxPackageInfo final : public embedding::PackageInfo {
 public:
  embedding::PackageDescription describe() const override;
};

class LinuxPaths final : public embedding::Paths {
 public:
  QString documents() const override;
  QString application_support() const override;
  QString temporary() const override;
};

class LinuxScreenInfo final : public embedding::ScreenInfo {
 public:
  std::optional<embedding::ScreenDescription> primary() const override;
};

// App's key-value preferences, one INI file.
class SettingsPreferences final : public embedding::Preferences {
 public:
  explicit SettingsPreferences(const QString& ini_path);
  QVariant value(const QString& key) const override;
  // Written through to the file at once; false when that fails.
  bool set_value(const QString& key, const QVariant& value) override;
  bool remove(const QString& key) override;

 private:
  mutable QSettings settings_;
};

class DesktopUrlLauncher final : public embedding::UrlLauncher {
 public:
  bool open(const QUrl& url) override;
};

class QtWindowManager final : public embedding::WindowManager {
 public:
  explicit QtWindowManager(QWindow& window) : window_(window) {}
  void ensure_initialized() override;
  void wait_until_ready_to_show(std::function<void()> ready) override;
  void set_title(const QString& title) override;
  void set_title_bar_style(embedding::TitleBarStyle style, bool window_buttons_visible) override;
  bool is_full_screen() const override;
  void set_full_screen(bool full_screen) override;
  bool is_maximized() const override;
  void unmaximize() override;
  bool is_minimized() const override;
  void restore() override;
  void resize(const QSize& size) override;
  void center() override;
  void set_minimum_size(const QSize& size) override;
  void set_background_color(const QColor& color) override;
  void set_skip_taskbar(bool skip) override;
  void show() override;
  void hide() override;
  void focus() override;

 private:
  QWindow& window_;
};

// Until the helper daemon exists on Linux there is no system proxy to set:
// every call answers at once and changes nothing.
class NoSystemProxyHelper final : public PrivilegedHelperManager {
 public:
  bool checkHelperInstall() override { return true; }
  HelperCallResult ping(int) override { return HelperCallResult::success(); }
  HelperCallResult enableProxy(int, int, int) override { return HelperCallResult::success(); }
  HelperCallResult disableProxy(int) override { return HelperCallResult::success(); }
  void showHelperBrokenAlert(const QString&) override {}
};

// Until the tunnel exists on Linux: keeps the last set-up texts, never
// connects and drops provider messages, as a disconnected tunnel does.
class NoTunnelManager final : public TunnelManager {
 public:
  void set_b_env(ZorvikEnv env) override;
  std::optional<ZorvikEnv> b_env() const override;
  void start_mode_tun(const QString& outbound) override;
  int status() const override { return 0; }
  void stop() override {}
  void sendMessage(const QString&, const QString&, MessageReply) override {}

 private:
  mutable std::mutex mutex_;
  std::optional<ZorvikEnv> env_;
};

}  // namespace zorvik
