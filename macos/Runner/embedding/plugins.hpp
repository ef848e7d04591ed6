// Platform services that App reaches through the host, one small interface
// each. The host registers its implementations in a PluginRegistry.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>

namespace zorvik::embedding {

struct DeviceDescription {
  QString computer_name;
  QString os_name;
  QString os_version;
  QString machine_id;  // empty when the system has none
};

class DeviceInfo {
 public:
  virtual ~DeviceInfo() = default;
  virtual DeviceDescription describe() const = 0;
};

class AppGroupDirectory {
 public:
  virtual ~AppGroupDirectory() = default;
  // The shared container of the group, created when missing; empty on failure.
  virtual QString directory(const QString& group_id) const = 0;
};

struct PackageDescription {
  QString app_name;
  QString package_name;
  QString version;
  QString build_number;
};

class PackageInfo {
 public:
  virtual ~PackageInfo() = default;
  virtual PackageDescription describe() const = 0;
};

class Paths {
 public:
  virtual ~Paths() = default;
  virtual QString documents() const = 0;
  virtual QString application_support() const = 0;
  virtual QString temporary() const = 0;
};

struct ScreenDescription {
  QSize size;
  double scale = 1.0;
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  virtual std::optional<ScreenDescription> primary() const = 0;
};

class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual QVariant value(const QString& key) const = 0;
  // Both return false when the change could not be stored.
  virtual bool set_value(const QString& key, const QVariant& value) = 0;
  virtual bool remove(const QString& key) = 0;
};

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual bool open(const QUrl& url) = 0;
};

enum class TitleBarStyle { normal, hidden };

// The main window as App arranges it at start. Calls come on the UI thread.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // Prepares the window for the calls below; safe to call more than once.
  virtual void ensure_initialized() = 0;
  // Runs `ready` once the window can be shown: after App's start has
  // returned and its page is set, never from inside this call. Dropped
  // when the window goes away first.
  virtual void wait_until_ready_to_show(std::function<void()> ready) = 0;

  virtual void set_title(const QString& title) = 0;
  virtual void set_title_bar_style(TitleBarStyle style, bool window_buttons_visible) = 0;
  virtual bool is_full_screen() const = 0;
  virtual void set_full_screen(bool full_screen) = 0;
  virtual bool is_maximized() const = 0;
  virtual void unmaximize() = 0;
  virtual bool is_minimized() const = 0;
  // Back from minimised to the normal state.
  virtual void restore() = 0;
  // Sizes are logical pixels of the content, without the frame.
  virtual void resize(const QSize& size) = 0;
  // Centres the frame on the available area of the window's screen.
  virtual void center() = 0;
  virtual void set_minimum_size(const QSize& size) = 0;
  virtual void set_background_color(const QColor& color) = 0;
  virtual void set_skip_taskbar(bool skip) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Gives the window the keyboard focus.
  virtual void focus() = 0;
};

// Non-owning; every pointer stays valid while App runs. A null entry means
// the host offers no such service.
struct PluginRegistry {
  DeviceInfo* device_info = nullptr;
  AppGroupDirectory* app_group_directory = nullptr;
  PackageInfo* package_info = nullptr;
  Paths* paths = nullptr;
  ScreenInfo* screen_info = nullptr;
  Preferences* preferences = nullptr;
  UrlLauncher* url_launcher = nullptr;
  WindowManager* window_manager = nullptr;
};

}  // namespace zorvik::embedding
