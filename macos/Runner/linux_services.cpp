#include "macos/Runner/linux_services.hpp"

#include "macos/Runner/platform/app_group.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <QWindow>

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
void SettingsPreferences::set_value(const QString& key, const QVariant& value) {
  settings_.setValue(key, value);
}
void SettingsPreferences::remove(const QString& key) { settings_.remove(key); }

bool DesktopUrlLauncher::open(const QUrl& url) {
  // Only what a browser or mail client should handle; never local programs.
  const QString scheme = url.scheme().toLower();
  if (scheme != "https" && scheme != "http" && scheme != "mailto") return false;
  return QDesktopServices::openUrl(url);
}

void QtWindowManager::set_title(const QString& title) { window_.setTitle(title); }
void QtWindowManager::set_minimum_size(const QSize& size) { window_.setMinimumSize(size); }
void QtWindowManager::resize(const QSize& size) { window_.resize(size); }
void QtWindowManager::show() { window_.show(); }
void QtWindowManager::hide() { window_.hide(); }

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
