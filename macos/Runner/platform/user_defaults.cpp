/*
 * Stores boolean flags either in an INI file through QSettings or in a map guarded by a mutex; in
 * both, an absent key reads as false.
 */
#include "macos/Runner/platform/user_defaults.hpp"

#include <QSettings>
#include <QStandardPaths>

namespace zorvik::platform {

SettingsUserDefaults::SettingsUserDefaults()
    : SettingsUserDefaults(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           "/zorvik/defaults.ini") {}

SettingsUserDefaults::SettingsUserDefaults(const QString& ini_path)
    : settings_(std::make_unique<QSettings>(ini_path, QSettings::IniFormat)) {}

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the full
// type to delete it.
SettingsUserDefaults::~SettingsUserDefaults() = default;

bool SettingsUserDefaults::bool_for_key(const QString& key) const {
  return settings_->value(key, false).toBool();
}

bool SettingsUserDefaults::set_bool(const QString& key, bool value) {
  settings_->setValue(key, value);
  // setValue() alone may leave the change in memory; sync() writes it out now, so that the status
  // below covers this write.
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

bool MemoryUserDefaults::bool_for_key(const QString& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it != values_.end() && it->second;
}

bool MemoryUserDefaults::set_bool(const QString& key, bool value) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return false;
  values_[key] = value;
  return true;
}

std::map<QString, bool> MemoryUserDefaults::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

}  // namespace zorvik::platform
