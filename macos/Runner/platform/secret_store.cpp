#include "macos/Runner/platform/secret_store.hpp"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

#ifdef ZORVIK_HAVE_QTKEYCHAIN
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>
#endif

namespace zorvik::platform {
namespace {

// File names from arbitrary service/account texts: hex keeps them safe from
// path separators and "..".
QString encode_name(const QString& text) { return QString::fromLatin1(text.toUtf8().toHex()); }

}  // namespace

FileSecretStore::FileSecretStore(QString directory) : directory_(std::move(directory)) {}

QString FileSecretStore::item_path(const QString& service, const QString& account) const {
  return directory_ + "/" + encode_name(service) + "." + encode_name(account);
}

std::optional<QByteArray> FileSecretStore::load(const QString& service, const QString& account) {
  QFile file(item_path(service, account));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

bool FileSecretStore::save(const QString& service, const QString& account, const QByteArray& data) {
  if (!QDir().mkpath(directory_)) return false;
  ::chmod(QFile::encodeName(directory_).constData(), 0700);
  QSaveFile file(item_path(service, account));
  if (!file.open(QIODevice::WriteOnly)) return false;
  // Restrict before any secret byte is written: the temporary file is
  // renamed over the item on commit.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return false;
  if (file.write(data) != data.size()) return false;
  return file.commit();
}

std::optional<QByteArray> MemorySecretStore::load(const QString& service, const QString& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool MemorySecretStore::save(const QString& service, const QString& account,
                             const QByteArray& data) {
  std::lock_guard lock(mutex_);
  if (fail_saves_) return false;
  items_[{service, account}] = data;
  return true;
}

void MemorySecretStore::put(const QString& service, const QString& account, QByteArray data) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = std::move(data);
}

QString default_secret_directory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         "/zorvik/secrets";
}

#ifdef ZORVIK_HAVE_QTKEYCHAIN
namespace {

// Waits for a keychain job with its own bounded event loop: the keyring
// daemon may hang, and the caller needs an answer.
bool run_job(QKeychain::Job& job) {
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(3000, &loop, &QEventLoop::quit);
  job.setAutoDelete(false);
  job.start();
  if (!finished) loop.exec();
  return finished && job.error() == QKeychain::NoError;
}

class KeyringSecretStore final : public SecretStore {
 public:
  std::optional<QByteArray> load(const QString& service, const QString& account) override {
    QKeychain::ReadPasswordJob job(service);
    job.setKey(account);
    job.setInsecureFallback(false);
    if (!run_job(job)) return std::nullopt;
    return job.binaryData();
  }
  bool save(const QString& service, const QString& account, const QByteArray& data) override {
    QKeychain::WritePasswordJob job(service);
    job.setKey(account);
    job.setInsecureFallback(false);
    job.setBinaryData(data);
    return run_job(job);
  }
};

bool keyring_running() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
}

}  // namespace
#endif

std::unique_ptr<SecretStore> make_secret_store() {
#ifdef ZORVIK_HAVE_QTKEYCHAIN
  if (keyring_running()) return std::make_unique<KeyringSecretStore>();
#endif
  return std::make_unique<FileSecretStore>(default_secret_directory());
}

}  // namespace zorvik::platform
