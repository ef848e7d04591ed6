#include "macos/Runner/platform/secret_store.hpp"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

#ifdef ZORVIK_HAVE_QTKEYCHAIN
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QThread>

#include <chrono>
#include <functional>
#include <future>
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

// The keyring's jobs run on a thread of their own with its own event loop.
// The caller only waits (bounded) for the answer and runs no event loop
// itself, so no other call can start in the middle of a store: one call at a
// time holds on the main thread.
class KeyringThread {
 public:
  KeyringThread() {
    thread_.setObjectName(QStringLiteral("keyring"));
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
  }
  ~KeyringThread() {
    QMetaObject::invokeMethod(context_, [c = context_] { delete c; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }

  // Runs `make` on the keyring thread; it creates and starts a job, whose
  // end fulfils the answer. Empty when the keyring does not answer in time.
  template <typename T>
  std::optional<T> run(std::function<QKeychain::Job*()> make, std::function<T(QKeychain::Job&)> read) {
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto result = answer->get_future();
    QMetaObject::invokeMethod(context_, [make = std::move(make), read = std::move(read), answer] {
      QKeychain::Job* job = make();
      QObject::connect(job, &QKeychain::Job::finished, job, [answer, read](QKeychain::Job* j) {
        answer->set_value(j->error() == QKeychain::NoError ? std::optional<T>(read(*j)) : std::nullopt);
      });
      job->setAutoDelete(true);
      job->start();
    });
    // The keyring daemon may hang; a late answer is dropped with its promise.
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

 private:
  QThread thread_;
  QObject* context_ = nullptr;
};

class KeyringSecretStore final : public SecretStore {
 public:
  std::optional<QByteArray> load(const QString& service, const QString& account) override {
    std::lock_guard lock(mutex_);
    return thread_.run<QByteArray>(
        [service, account]() -> QKeychain::Job* {
          auto* job = new QKeychain::ReadPasswordJob(service);
          job->setKey(account);
          job->setInsecureFallback(false);
          return job;
        },
        [](QKeychain::Job& j) { return static_cast<QKeychain::ReadPasswordJob&>(j).binaryData(); });
  }
  bool save(const QString& service, const QString& account, const QByteArray& data) override {
    std::lock_guard lock(mutex_);
    return thread_
        .run<bool>(
            [service, account, data]() -> QKeychain::Job* {
              auto* job = new QKeychain::WritePasswordJob(service);
              job->setKey(account);
              job->setInsecureFallback(false);
              job->setBinaryData(data);
              return job;
            },
            [](QKeychain::Job&) { return true; })
        .value_or(false);
  }

 private:
  std::mutex mutex_;  // one keyring call at a time
  KeyringThread thread_;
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
