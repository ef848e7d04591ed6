// App's key-value preferences, read through the host's preferences plug-in.
// Texts, Booleans and lists of texts; every write goes straight to the store.
#pragma once

#include "macos/Runner/embedding/plugins.hpp"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <optional>

namespace zorvik::app {

// The keys App keeps.
namespace pref {
inline const QString token = QStringLiteral("token");
inline const QString uuid = QStringLiteral("uuid");
inline const QString main_host = QStringLiteral("mainh");
inline const QString backup_hosts = QStringLiteral("backuph");
inline const QString resolve_host = QStringLiteral("resolveh");
inline const QString proxy_model = QStringLiteral("proxy_model");
inline const QString dns_addr = QStringLiteral("dns_addr");
inline const QString win_run_mode = QStringLiteral("win_run_mode");
inline const QString skip_update_version = QStringLiteral("skip_update_version");
inline const QString introduce = QStringLiteral("introduce");
inline const QString bind_email = QStringLiteral("bind_email");
}  // namespace pref

// Preferences held in memory: the stand-in when the host offers no store,
// and the store of the tests. Counts writes so a test can see that none
// happened.
class MemoryPreferences final : public embedding::Preferences {
 public:
  QVariant value(const QString& key) const override;
  bool set_value(const QString& key, const QVariant& value) override;
  bool remove(const QString& key) override;

  int writes() const { return writes_; }

 private:
  std::map<QString, QVariant> values_;
  int writes_ = 0;
};

class AppPrefs {
 public:
  // `store` may be null: the preferences then live in memory for this run.
  explicit AppPrefs(embedding::Preferences* store);
  AppPrefs(const AppPrefs&) = delete;
  AppPrefs& operator=(const AppPrefs&) = delete;

  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;
  bool getBool(const QString& key, bool fallback = false) const;

  bool setString(const QString& key, const QString& value);
  bool setStringList(const QString& key, const QStringList& value);
  bool setBool(const QString& key, bool value);
  bool remove(const QString& key);

 private:
  MemoryPreferences fallback_;
  embedding::Preferences* store_;
};

}  // namespace zorvik::app
