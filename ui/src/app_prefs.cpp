/*
 * Reads and writes typed preferences over a host store that deals in QVariant. The getters treat a
 * missing key as nothing or as the caller's fallback, and convert what a store may have turned
 * into text. MemoryPreferences is the map that takes over when no host store is given.
 */
#include "ui/src/app_prefs.hpp"

namespace zorvik::app {

// An invalid QVariant stands for a missing key, and the AppPrefs getters test for exactly that.
QVariant MemoryPreferences::value(const QString& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? QVariant() : it->second;
}

bool MemoryPreferences::set_value(const QString& key, const QVariant& value) {
  // Counts the call even when the value stays the same.
  ++writes_;
  values_[key] = value;
  return true;
}

bool MemoryPreferences::remove(const QString& key) {
  ++writes_;
  values_.erase(key);
  return true;
}

// store_ may point at this object's own fallback_, so a copy would point into the original; that
// is why copying is deleted.
AppPrefs::AppPrefs(embedding::Preferences* store)
    : store_(store != nullptr ? store : &fallback_) {}

std::optional<QString> AppPrefs::getString(const QString& key) const {
  const QVariant v = store_->value(key);
  // Lists are refused first because QVariant reports a string list as convertible to a text.
  if (!v.isValid() || v.typeId() == QMetaType::QStringList) return std::nullopt;
  if (!v.canConvert<QString>()) return std::nullopt;
  return v.toString();
}

std::optional<QStringList> AppPrefs::getStringList(const QString& key) const {
  const QVariant v = store_->value(key);
  if (!v.isValid()) return std::nullopt;
  // An INI store gives a one-entry list back as a plain text.
  if (v.typeId() == QMetaType::QString) return QStringList{v.toString()};
  if (!v.canConvert<QStringList>()) return std::nullopt;
  return v.toStringList();
}

// Accepts a real Boolean or the exact texts "true" and "false", for stores that keep text.
// Anything else, such as "1", gives the fallback.
bool AppPrefs::getBool(const QString& key, bool fallback) const {
  const QVariant v = store_->value(key);
  if (!v.isValid()) return fallback;
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString text = v.toString();
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  return fallback;
}

bool AppPrefs::setString(const QString& key, const QString& value) {
  store_->set_value(key, value);
  return true;
}

bool AppPrefs::setStringList(const QString& key, const QStringList& value) {
  store_->set_value(key, value);
  return true;
}

bool AppPrefs::setBool(const QString& key, bool value) {
  store_->set_value(key, value);
  return true;
}

bool AppPrefs::remove(const QString& key) {
  store_->remove(key);
  return true;
}

}  // namespace zorvik::app
