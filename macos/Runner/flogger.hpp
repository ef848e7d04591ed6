// The device id: kept in the secret store and as the first line of the log
// file, so that it survives the loss of either.
#pragma once

#include "macos/Runner/platform/secret_store.hpp"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zorvik {

// Secret-store items of the host, all under one service name.
class KeychainHelper {
 public:
  static constexpr char service[] = "com.apple.qxlog";

  explicit KeychainHelper(platform::SecretStore& store) : store_(store) {}
  // Empty when there is no item, it cannot be read, or it holds no bytes.
  std::optional<QByteArray> loadData(const QString& key);
  bool save(const QString& key, const QByteArray& data);

 private:
  platform::SecretStore& store_;
};

class FLogger {
 public:
  static constexpr char id_key[] = "kid";
  static constexpr char line_prefix[] = "log_begin:";

  FLogger(platform::SecretStore& store, QString log_file_path);

  // The process-wide instance: the platform's secret store and log file.
  static FLogger& shared();

  // "zorvik.log" in the folder "Logs" of `library_dir`, or in the temporary
  // folder when there is no library folder.
  static QString log_file_for(const std::optional<QString>& library_dir);
  // The user's library folder: ~/.local/share/zorvik; none without a home.
  static std::optional<QString> user_library_dir();

  // The stored id, else a new one (stored); never fails.
  QString readOrGenerateUid();
  // Writes "log_begin:<id>\n" over the start of the log file.
  void storeDidToFile(const QString& id);
  std::optional<QString> readUUIDFromFile() const;
  // "log" + 32 upper-case hex digits of a new random UUID.
  static QString new_device_id();

  const QString& logFileURL() const { return log_file_; }

 private:
  KeychainHelper keychain_;
  QString log_file_;
};

}  // namespace zorvik
