/*
 * Builds paths inside the app-group container and keeps the rule files and cached settings there.
 * All folder lookups go through one helper, so a missing container stops the work before a path is
 * formed. Writers fill a temporary file and rename it, so the old content stays until the new is
 * complete. Syncing the service's rule file means download, digest check, commit and only then a
 * message to the host; whether a sync is needed is a separate question that the sync does not ask
 * itself.
 */
#include "ui/src/app_files.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <memory>

namespace zorvik::app {

QString appRootPath(const AppContext& ctx) {
  if (ctx.plugins.app_group_directory == nullptr) return {};
  return ctx.plugins.app_group_directory->directory(app_group_id);
}

std::optional<QDir> appRootDirectory(const AppContext& ctx) {
  const QString path = appRootPath(ctx);
  // A QDir made from an empty path means the current working directory, so an empty root must not
  // get that far.
  if (path.isEmpty()) return std::nullopt;
  return QDir(path);
}

namespace {

std::optional<QString> sub_directory(const AppContext& ctx, const QString& name) {
  const QString root = appRootPath(ctx);
  // An empty root would turn the path into "/acl" or "/conf" at the top of the file system.
  if (root.isEmpty()) return std::nullopt;
  const QString dir = root + QLatin1Char('/') + name;
  if (!QDir().mkpath(dir)) return std::nullopt;
  return dir + QLatin1Char('/');
}

}  // namespace

std::optional<QString> aclDirectory(const AppContext& ctx) {
  return sub_directory(ctx, QStringLiteral("acl"));
}

bool isSafeVersionName(const QString& version) {
  static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
  // Single dots pass, so "1.2.3-rc_1" is taken; "x..y" has only allowed characters and is refused
  // by the second test.
  return allowed.match(version).hasMatch() && !version.contains(QLatin1String(".."));
}

std::optional<QString> sysConfPath(const AppContext& ctx, const QString& version) {
  if (!isSafeVersionName(version)) return std::nullopt;
  const auto dir = sub_directory(ctx, QStringLiteral("conf"));
  if (!dir) return std::nullopt;
  return *dir + QStringLiteral("sys_conf_") + version + QStringLiteral(".conf");
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes) {
  // QSaveFile does not create folders, and its temporary file is placed in the target's folder.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

bool provisionRuleFiles(const AppContext& ctx, const QString& assetRoot) {
  const auto dir = aclDirectory(ctx);
  if (!dir) return false;
  const QString manual = QStringLiteral("acl_manual.conf");
  for (const QString& name : {QStringLiteral("acl_default.conf"), manual,
                              QStringLiteral("acl_auto_white.conf"),
                              QStringLiteral("geoip-cn-private.mmdb")}) {
    const QString path = *dir + name;
    // writeFileAtomically leaves no half-written target, so a run that failed part-way can be
    // repeated and fills in only what is still missing.
    if (QFileInfo::exists(path)) continue;
    QByteArray content;
    if (name == manual) {
      content = QByteArrayLiteral("[Rule]");
    } else {
      QFile asset(assetRoot + name);
      if (!asset.open(QIODevice::ReadOnly)) {
        logError(QStringLiteral("missing asset ") + name);
        return false;
      }
      content = asset.readAll();
    }
    if (!writeFileAtomically(path, content)) return false;
  }
  return true;
}

std::optional<QString> fileMd5(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Md5);
  if (!hash.addData(&file)) return std::nullopt;
  return QString::fromLatin1(hash.result().toHex());
}

bool platformAclNeedsSync(const AppContext& ctx, const QString& md5) {
  if (md5.isEmpty()) return false;
  const auto dir = aclDirectory(ctx);
  // Without a container the answer is still true; syncPlatformAcl then ends with clientInnerErr.
  if (!dir) return true;
  const auto digest = fileMd5(*dir + platform_acl_name);
  if (digest && *digest == md5) return false;
  if (digest) {
    logDebug(QStringLiteral("platform acl need async , platform md5:") + md5 +
             QStringLiteral(",acl file md5:") + *digest);
  }
  return true;
}

// The strings are taken by value so that they live in the coroutine frame while the download is
// suspended.
Task<Outcome<bool>> downloadPlatformAcl(AppContext& ctx, QString url, QString path, QString md5) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) co_return BException::clientInnerErr;
  auto file = std::make_unique<QSaveFile>(path);
  if (!file->open(QIODevice::WriteOnly)) co_return BException::clientInnerErr;

  // A client of its own: no base URL, no payload hook, no pin exception.
  auto http = std::make_unique<QNetworkAccessManager>();
  QNetworkRequest request{QUrl(url)};
  request.setTransferTimeout(acl_download_timeout_ms);
  request.setSslConfiguration(ctx.tls.plainConfiguration());
  // Declared after the manager, so the reply is destroyed first; the manager would otherwise
  // delete the reply as its child before this pointer did.
  std::unique_ptr<QNetworkReply> reply(http->get(request));

  QCryptographicHash hash(QCryptographicHash::Md5);
  bool write_failed = false;
  QSaveFile* out = file.get();
  QNetworkReply* in = reply.get();
  // Hashes and writes the same chunk, so the digest covers the bytes handed to the file and the
  // body is never held whole in memory.
  const auto drain = [out, in, &hash, &write_failed] {
    const QByteArray chunk = in->readAll();
    if (chunk.isEmpty()) return;
    hash.addData(chunk);
    if (out->write(chunk) != chunk.size()) write_failed = true;
  };
  QObject::connect(in, &QNetworkReply::readyRead, in, drain);
  co_await ReplyFinished{in};
  // Takes what arrived after the last readyRead; it must run before the digest is read.
  drain();

  // Without an HTTP response the attribute is invalid and converts to 0, which the status test
  // refuses.
  const int status = in->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (in->error() != QNetworkReply::NoError || (status != 200 && status != 206)) {
    logError(QStringLiteral("net exception:") + in->errorString());
    file->cancelWriting();
    co_return BException::netErr;
  }
  const QString digest = QString::fromLatin1(hash.result().toHex());
  // A partial body is whole only when its digest says so.
  const bool checked = !md5.isEmpty() || status == 206;
  // With an empty md5, a 200 is accepted on its status alone, while a 206 fails because 32 digits
  // never equal an empty string.
  if (checked && digest.compare(md5, Qt::CaseInsensitive) != 0) {
    logError(QStringLiteral("platform acl digest mismatch:") + digest);
    file->cancelWriting();
    co_return BException::netErr;
  }
  // After a failed write commit is skipped, and QSaveFile discards the temporary file when it is
  // destroyed.
  if (write_failed || !file->commit()) {
    logError(QStringLiteral("post err: cannot write ") + path);
    co_return BException::clientInnerErr;
  }
  co_return true;
}

void bridgeMarkAclPlatform(AppContext& ctx) {
  if (ctx.bridge == nullptr) return;
  ctx.bridge->invoke(QStringLiteral("mark_acl_platform"), QVariant(),
                     [](const embedding::MethodResult&) {});
}

Task<Outcome<bool>> syncPlatformAcl(AppContext& ctx, QString url, QString md5) {
  const auto dir = aclDirectory(ctx);
  if (!dir) co_return BException::clientInnerErr;
  auto done = co_await downloadPlatformAcl(ctx, std::move(url), *dir + platform_acl_name,
                                           std::move(md5));
  if (!done) co_return done.error();
  if (!done.value()) co_return false;
  // Reached only after the commit, so the host is told when the new file is already in place.
  bridgeMarkAclPlatform(ctx);
  co_return true;
}

}  // namespace zorvik::app
