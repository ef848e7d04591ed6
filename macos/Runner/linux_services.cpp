#include "macos/Runner/linux_services.hpp"

#include "macos/Runner/platform/app_group.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <QQuickWindow>
#include <QWindow>

#include <algorithm>

#include <cstdio>

namespace zorvik {

embedding::DeviceDescription LinuxDeviceInfo::describe() const {
  return {QSysInfo::machineHostName(), QSysInfo::productType(), QSysInfo::productVersion(),
          QString::fromLatin1(QSysInfo::machineUniqueId())};
}

QString LinuxAppGroupDirectory::directory(const QString& group_id) const {
  const QString dir = platform::app_group_container(group_id);
  return QDir().mkpath(dir) ? dir : QString();
}

embedding::PackageDescription LinuxPackageInfo::describe() const {
  return {QCoreApplication::applicationName(), QStringLiteral("com.tesvo.zorvik"),
          QCoreApplication::applicationVersion(), QCoreApplication::applicationVersion()};
}

QString LinuxPaths::documents() const {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
QString LinuxPaths::application_support() const {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}
QString LinuxPaths::temporary() const { return QDir::tempPath(); }

std::optional<embedding::ScreenDescription> LinuxScreenInfo::primary() const {
  auto* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  return embedding::ScreenDescription{screen->size(), screen->devicePixelRatio()};
}

SettingsPreferences::SettingsPreferences(const QString& ini_path)
    : settings_(ini_path, QSettings::IniFormat) {}
QVariant SettingsPreferences::value(const QString& key) const { return settings_.value(key); }
bool SettingsPreferences::set_value(const QString& key, const QVariant& value) {
  settings_.setValue(key, value);
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}
bool SettingsPreferences::remove(const QString& key) {
  settings_.remove(key);
  settings_.sync();
  return settings_.status() == QSettings::NoError;
}

bool DesktopUrlLauncher::open(const QUrl& url) {
  // Only what a browser or mail client should handle; never local programs.
  const QString scheme = url.scheme().toLower();
  if (scheme != "https" && scheme != "http" && scheme != "mailto") return false;
  return QDesktopServices::openUrl(url);
}

void QtWindowManager::ensure_initialized() {
  // The window is a plain QWindow owned by the host; it needs a platform
  // window before its states and frame can be read back reliably.
  window_.create();
}

void QtWindowManager::wait_until_ready_to_show(std::function<void()> ready) {
  // App calls this from its start, before the host has set the page: run
  // after the start has returned, on the window's thread, and not at all
  // once the window is gone.
  QMetaObject::invokeMethod(
      &window_, [ready = std::move(ready)] { ready(); }, Qt::QueuedConnection);
}

void QtWindowManager::set_title(const QString& title) { window_.setTitle(title); }

void QtWindowManager::set_title_bar_style(embedding::TitleBarStyle style,
                                          bool window_buttons_visible) {
  constexpr Qt::WindowFlags buttons = Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                                      Qt::WindowCloseButtonHint;
  Qt::WindowFlags flags = window_.flags();
  flags &= ~(Qt::FramelessWindowHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint | buttons);
  flags |= Qt::Window;
  if (style == embedding::TitleBarStyle::hidden) {
    flags |= Qt::FramelessWindowHint;
  } else {
    flags |= Qt::WindowTitleHint;
  }
  if (window_buttons_visible) {
    flags |= buttons;
  } else {
    // Without this hint the window system would add its default buttons.
    flags |= Qt::CustomizeWindowHint;
  }
  window_.setFlags(flags);
}

bool QtWindowManager::is_full_screen() const {
  return window_.windowStates().testFlag(Qt::WindowFullScreen);
}

void QtWindowManager::set_full_screen(bool full_screen) {
  Qt::WindowStates states = window_.windowStates();
  states.setFlag(Qt::WindowFullScreen, full_screen);
  window_.setWindowStates(states);
}

bool QtWindowManager::is_maximized() const {
  return window_.windowStates().testFlag(Qt::WindowMaximized);
}

void QtWindowManager::unmaximize() {
  window_.setWindowStates(window_.windowStates() & ~Qt::WindowMaximized);
}

bool QtWindowManager::is_minimized() const {
  return window_.windowStates().testFlag(Qt::WindowMinimized);
}

void QtWindowManager::restore() {
  window_.setWindowStates(window_.windowStates() & ~Qt::WindowMinimized);
}

void QtWindowManager::resize(const QSize& size) { window_.resize(size); }

void QtWindowManager::center() {
  QScreen* screen = window_.screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QMargins frame = window_.frameMargins();
  const QSize outer = window_.size().grownBy(frame);
  // A window larger than the area keeps its top-left corner (and so its
  // title bar) on the screen rather than going off its edge.
  const int x = area.x() + std::max(0, (area.width() - outer.width()) / 2);
  const int y = area.y() + std::max(0, (area.height() - outer.height()) / 2);
  window_.setFramePosition(QPoint(x, y));
}

void QtWindowManager::set_minimum_size(const QSize& size) { window_.setMinimumSize(size); }

void QtWindowManager::set_background_color(const QColor& color) {
  // Only a Quick window paints a background of its own.
  if (auto* quick = qobject_cast<QQuickWindow*>(&window_)) quick->setColor(color);
}

void QtWindowManager::set_skip_taskbar(bool skip) {
  // Qt has no task-bar hint of its own; a tool window is what window
  // managers leave out of the task bar and the task switcher.
  Qt::WindowFlags flags = window_.flags();
  flags &= ~Qt::WindowType_Mask;
  flags |= skip ? Qt::Tool : Qt::Window;
  window_.setFlags(flags);
}

void QtWindowManager::show() { window_.show(); }
void QtWindowManager::hide() { window_.hide(); }

void QtWindowManager::focus() {
  window_.raise();
  window_.requestActivate();
}

void NoTunnelManager::set_b_env(ZorvikEnv env) {
  std::lock_guard lock(mutex_);
  env_ = std::move(env);
}

std::optional<ZorvikEnv> NoTunnelManager::b_env() const {
  std::lock_guard lock(mutex_);
  return env_;
}

void NoTunnelManager::start_mode_tun(const QString&) {
  std::puts("tunnel mode is not available on this platform yet");
}

}  // namespace zorvik
