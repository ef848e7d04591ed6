/*
 * Brings the tunnel service's copies of two rule files up to date. sync_acl queues a background
 * run that sleeps for the delay and then asks the service for the size of each file whose flag is
 * set. The reply decides in ask whether the content is sent and the flag cleared. PendingWork
 * counts the queued runs, and the destructor waits until they have finished.
 */
#include "macos/Runner/assets_helper.hpp"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <thread>

namespace zorvik {

struct AssetsHelper::Kind {
  const char* flag;
  const char* size_type;
  QString size_msg;
  const char* sync_type;
  qint64 (AssetsHelper::*size)() const;
  std::optional<QString> (AssetsHelper::*content)() const;
};

namespace {

// No folder, no such file and an empty file all give 0, which ask takes as nothing to send.
qint64 file_size(const std::optional<QString>& dir, const char* name) {
  if (!dir) return 0;
  const QFileInfo info(*dir + "/" + name);
  return info.isFile() ? info.size() : 0;
}

std::optional<QString> file_text(const std::optional<QString>& dir, const char* name) {
  if (!dir) return QString();
  QFile f(*dir + "/" + name);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(f.readAll());
}

}  // namespace

AssetsHelper::AssetsHelper(platform::Dispatcher& dispatcher, platform::UserDefaults& defaults,
                           TunnelManager& tunnel, QString acl_dir, std::chrono::milliseconds delay)
    : dispatcher_(dispatcher), defaults_(defaults), tunnel_(tunnel), acl_dir_(std::move(acl_dir)),
      delay_(delay) {}

std::function<void()> PendingWork::wrap(std::function<void()> work) {
  {
    // Counted when wrapped, not when started, so wait() also covers work still in the queue.
    // Wrapped work must therefore run exactly once, or the count does not return to 0.
    std::lock_guard guard(lock_);
    ++count_;
  }
  return [this, work = std::move(work)] {
    work();
    std::lock_guard guard(lock_);
    // Notified under the lock, so the waiting destructor cannot destroy the condition variable
    // while it is still in use here.
    if (--count_ == 0) done_.notify_all();
  };
}

void PendingWork::wait() {
  std::unique_lock guard(lock_);
  done_.wait(guard, [this] { return count_ == 0; });
}

AssetsHelper::~AssetsHelper() { pending_.wait(); }

std::optional<QString> AssetsHelper::aclDir() const {
  // Without this, an empty folder would give paths at the file system root, such as
  // /acl_manual.conf.
  if (acl_dir_.isEmpty()) return std::nullopt;
  return acl_dir_;
}

qint64 AssetsHelper::getManualAclSize() const { return file_size(aclDir(), "acl_manual.conf"); }
qint64 AssetsHelper::getPlatformAclSize() const { return file_size(aclDir(), "acl_platform.conf"); }
std::optional<QString> AssetsHelper::getManualAclContent() const { return file_text(aclDir(), "acl_manual.conf"); }
std::optional<QString> AssetsHelper::getPlatformAclContent() const {
  return file_text(aclDir(), "acl_platform.conf");
}

std::optional<qint64> AssetsHelper::read_size(const std::optional<QByteArray>& reply) {
  if (!reply || reply->isEmpty()) return std::nullopt;
  // Stateless makes a character cut off at the end an error instead of holding it back for a next
  // call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(*reply);
  if (decoder.hasError() || text.isEmpty()) return std::nullopt;
  qsizetype i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // Checked by hand because toLongLong accepts surrounding spaces: "+42" gives 42, but " 42" and a
  // lone "-" give none.
  for (qsizetype j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  bool ok = false;
  const qint64 value = text.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

void AssetsHelper::sync_acl() {
  dispatcher_.global_async(pending_.wrap([this] {
    std::this_thread::sleep_for(delay_);
    run();
  }));
}

void AssetsHelper::run() {
  // Static because the reply callback keeps a reference to the kind after run() has returned.
  static const Kind manual{"sync_acl_manual", "getManualAclSize", QStringLiteral(" "), "syncManualAcl",
                           &AssetsHelper::getManualAclSize, &AssetsHelper::getManualAclContent};
  static const Kind platform{"sync_acl_platform", "getPlatformAclSize", QString(), "syncPlatformAcl",
                             &AssetsHelper::getPlatformAclSize, &AssetsHelper::getPlatformAclContent};
  // The flags are read now, not when the run was scheduled.
  if (defaults_.bool_for_key(QString::fromLatin1(manual.flag))) ask(manual);
  if (defaults_.bool_for_key(QString::fromLatin1(platform.flag))) ask(platform);
}

void AssetsHelper::ask(const Kind& kind) {
  const qint64 local = (this->*kind.size)();
  tunnel_.sendMessage(QString::fromLatin1(kind.size_type), kind.size_msg,
                      [this, &kind, local](std::optional<QByteArray> reply) {
                        const auto remote = read_size(reply);
                        // With 120 bytes here and 80 at the service the content is sent; with 120
                        // on both sides nothing is, and the flag stays set for the next run.
                        if (!remote || local == *remote || local == 0) return;
                        const auto content = (this->*kind.content)();
                        if (!content) return;
                        tunnel_.sendMessage(QString::fromLatin1(kind.sync_type), *content,
                                            [](std::optional<QByteArray>) {});
                        defaults_.set_bool(QString::fromLatin1(kind.flag), false);
                      });
}

}  // namespace zorvik
