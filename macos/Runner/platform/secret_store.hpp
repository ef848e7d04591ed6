// Small secrets kept outside the application's files: the session keyring
// when one runs, else files readable by the user only.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvik::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's bytes; empty optional when there is no item or it cannot be read.
  virtual std::optional<QByteArray> load(const QString& service, const QString& account) = 0;
  // Replaces the item; true on success.
  virtual bool save(const QString& service, const QString& account, const QByteArray& data) = 0;
};

// One file per item under `directory` (created 0700), each written 0600.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(QString directory);
  std::optional<QByteArray> load(const QString& service, const QString& account) override;
  bool save(const QString& service, const QString& account, const QByteArray& data) override;
  QString item_path(const QString& service, const QString& account) const;

 private:
  QString directory_;
};

// In memory, for tests; `fail_saves` makes every save fail.
class MemorySecretStore final : public SecretStore {
 public:
  std::optional<QByteArray> load(const QString& service, const QString& account) override;
  bool save(const QString& service, const QString& account, const QByteArray& data) override;
  void set_fail_saves(bool fail) { fail_saves_ = fail; }
  void put(const QString& service, const QString& account, QByteArray data);

 private:
  std::mutex mutex_;
  bool fail_saves_ = false;
  std::map<std::pair<QString, QString>, QByteArray> items_;
};

// The default folder of FileSecretStore: ~/.local/share/zorvik/secrets.
QString default_secret_directory();

// The session keyring (Secret Service over D-Bus) when the build has it and a
// keyring answers on the session bus; otherwise the file store.
std::unique_ptr<SecretStore> make_secret_store();

}  // namespace zorvik::platform
