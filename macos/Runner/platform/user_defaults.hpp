// The host's small persistent flags.
#pragma once

#include <QString>

#include <map>
#include <memory>
#include <mutex>

class QSettings;

namespace zorvik::platform {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual bool bool_for_key(const QString& key) const = 0;  // false when absent
  // False when the value could not be stored.
  virtual bool set_bool(const QString& key, bool value) = 0;
};

// Backed by an INI file (QSettings); the default location is the user's
// configuration folder.
class SettingsUserDefaults final : public UserDefaults {
 public:
  SettingsUserDefaults();                           // ~/.config/zorvik/defaults.ini
  explicit SettingsUserDefaults(const QString& ini_path);
  ~SettingsUserDefaults() override;

  bool bool_for_key(const QString& key) const override;
  bool set_bool(const QString& key, bool value) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

// In memory, for tests.
class MemoryUserDefaults final : public UserDefaults {
 public:
  bool bool_for_key(const QString& key) const override;
  bool set_bool(const QString& key, bool value) override;
  std::map<QString, bool> values() const;
  void set_fail_writes(bool fail) { fail_writes_ = fail; }

 private:
  mutable std::mutex mutex_;
  std::map<QString, bool> values_;
  bool fail_writes_ = false;
};

}  // namespace zorvik::platform
