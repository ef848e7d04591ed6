// The app-group container that App shares with the engine and the host: the
// rule files and GeoIP database in "acl", the cached site settings in
// "conf", and the download of the service's rule file.
#pragma once

#include "ui/src/api_client.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/task.hpp"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <optional>

namespace zorvik::app {

inline const QString app_group_id = QStringLiteral("group.com.tesvo.zorvik");
inline const QString platform_acl_name = QStringLiteral("acl_platform.conf");
inline const QString default_asset_root = QStringLiteral(":/assets/files/");

// Receive limit of the rule-file download.
inline constexpr int acl_download_timeout_ms = 30 * 60 * 1000;

// The container's path; empty when the platform gives none.
QString appRootPath(const AppContext& ctx);
std::optional<QDir> appRootDirectory(const AppContext& ctx);

// "<container>/acl/", created when missing; nothing when it cannot be.
std::optional<QString> aclDirectory(const AppContext& ctx);

// A settings version names a cache file, so only a plain name is taken:
// 1 to 64 of A-Z, a-z, 0-9, ".", "_", "-", and never "..".
bool isSafeVersionName(const QString& version);

// "<container>/conf/sys_conf_<version>.conf", the folder created when
// missing; nothing for a version that is not a safe name or a folder that
// cannot be made.
std::optional<QString> sysConfPath(const AppContext& ctx, const QString& version);

// Writes a whole file through a temporary file in the same folder and an
// atomic rename: the engine maps some of these files, and rewriting a mapped
// file in place would crash it.
bool writeFileAtomically(const QString& path, const QByteArray& bytes);

// First-run copies of the rule files and the GeoIP database from the assets,
// and an empty manual rule file. Files that exist are left alone. False at
// the first failure.
bool provisionRuleFiles(const AppContext& ctx, const QString& assetRoot = default_asset_root);

// 32 lower-case hex digits of the file's MD5; nothing when it is missing.
std::optional<QString> fileMd5(const QString& path);

// Whether the service's rule file must be fetched: the digest differs
// (compared exactly) or the file is missing; never for an empty digest.
bool platformAclNeedsSync(const AppContext& ctx, const QString& md5);

// Downloads `url` into `path` with the platform's own certificate checks.
// The body goes to a temporary file beside `path` and replaces it only when
// the status is 200 or 206 and its MD5 equals `md5` (in either case); on
// any failure the old file stays as it was.
Task<Outcome<bool>> downloadPlatformAcl(AppContext& ctx, QString url, QString path, QString md5);

// Downloads the service's rule file and tells the host about it.
Task<Outcome<bool>> syncPlatformAcl(AppContext& ctx, QString url, QString md5);

// The bridge method "mark_acl_platform"; its reply is not used.
void bridgeMarkAclPlatform(AppContext& ctx);

}  // namespace zorvik::app
