/*
 * Reads, writes and loads the site settings record. loadSystemConf takes it from an enciphered
 * cache file named by the settings version, or else asks the service, writes that file and brings
 * the platform ACL up to date. Either way the result is merged into the record and DNS pair the
 * caller passes in by reference. toJson writes what fromJson later reads back from the cache, so
 * their keys and value types have to change together.
 */
#include "ui/src/site_settings.hpp"

#include "ui/src/app_files.hpp"
#include "ui/src/json_text.hpp"
#include "ui/src/payload_cipher.hpp"
#include "zorvik/build_settings.hpp"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <string_view>

namespace zorvik::app {
namespace {

// The length is passed on because a string_view need not end in a zero byte.
QString setting(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// A section that is absent or null counts as missing.
bool present(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  return !v.isUndefined() && !v.isNull();
}

// False for an absent key as well as for another type; out is written only on success. An empty
// string is accepted.
bool text(const QJsonObject& o, const QString& key, QString& out) {
  const QJsonValue v = o.value(key);
  if (!v.isString()) return false;
  out = v.toString();
  return true;
}

// Only a JSON boolean passes: 1 or "true" is refused, not converted.
bool flag(const QJsonObject& o, const QString& key, bool& out) {
  const QJsonValue v = o.value(key);
  if (!v.isBool()) return false;
  out = v.toBool();
  return true;
}

}  // namespace

// Both entries name the same public resolver, first over HTTPS with its host name after the #,
// then as a plain address.
DnsPair defaultDnsPair() {
  return {QStringLiteral("doh://223.5.5.5:443#dns.alidns.com"), QStringLiteral("223.5.5.5")};
}

// Only the contact data comes from the build settings; the other sections keep their defaults.
AppInfo AppInfo::initial() {
  AppInfo info;
  info.sys = {setting(settings::support_email), setting(settings::support_telegram),
              setting(settings::official_site)};
  return info;
}

// All or nothing: "sys" is required, and the other sections may be absent or null, which leaves
// their defaults. A section that is there must be complete, so a "control" holding nothing but
// "ios_pay" refuses the whole record.
std::optional<AppInfo> AppInfo::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject root = value.toObject();
  AppInfo info;

  const QJsonValue sys = root.value(QStringLiteral("sys"));
  if (!sys.isObject()) return std::nullopt;
  const QJsonObject s = sys.toObject();
  if (!text(s, QStringLiteral("email"), info.sys.email) ||
      !text(s, QStringLiteral("telegram"), info.sys.telegram) ||
      !text(s, QStringLiteral("web_side"), info.sys.web_side)) {
    return std::nullopt;
  }

  if (present(root, QStringLiteral("control"))) {
    const QJsonValue c = root.value(QStringLiteral("control"));
    if (!c.isObject()) return std::nullopt;
    const QJsonObject o = c.toObject();
    if (!flag(o, QStringLiteral("special_node_null_notice"), info.control.special_node_null_notice) ||
        !flag(o, QStringLiteral("ios_pay"), info.control.ios_pay) ||
        !flag(o, QStringLiteral("risk_notify"), info.control.risk_notify)) {
      return std::nullopt;
    }
  }

  if (present(root, QStringLiteral("version"))) {
    const QJsonValue v = root.value(QStringLiteral("version"));
    if (!v.isObject()) return std::nullopt;
    const QJsonObject o = v.toObject();
    // Filled apart and stored at the end, so info.version is either complete or not set at all.
    Version ver;
    if (!text(o, QStringLiteral("os"), ver.os) || !text(o, QStringLiteral("version"), ver.version) ||
        !text(o, QStringLiteral("note"), ver.note) || !text(o, QStringLiteral("url"), ver.url) ||
        !text(o, QStringLiteral("md5"), ver.md5)) {
      return std::nullopt;
    }
    // The one key of this section that may be absent; it then stays at its default, but a value
    // that is not a string still refuses the record.
    if (present(o, QStringLiteral("min_version")) &&
        !text(o, QStringLiteral("min_version"), ver.min_version)) {
      return std::nullopt;
    }
    info.version = ver;
  }

  if (present(root, QStringLiteral("backup"))) {
    const QJsonValue b = root.value(QStringLiteral("backup"));
    if (!b.isArray()) return std::nullopt;
    for (const auto& item : b.toArray()) {
      // One entry that is not a string refuses the whole record rather than being skipped.
      if (!item.isString()) return std::nullopt;
      info.backup.append(item.toString());
    }
  }

  if (present(root, QStringLiteral("acl"))) {
    const QJsonValue a = root.value(QStringLiteral("acl"));
    if (!a.isObject()) return std::nullopt;
    const QJsonObject o = a.toObject();
    if (!text(o, QStringLiteral("url"), info.acl.url) ||
        !text(o, QStringLiteral("md5"), info.acl.md5)) {
      return std::nullopt;
    }
  } else {
    info.acl = {};
  }

  if (present(root, QStringLiteral("dns"))) {
    const QJsonValue d = root.value(QStringLiteral("dns"));
    if (!d.isObject()) return std::nullopt;
    const QJsonObject o = d.toObject();
    if (!text(o, QStringLiteral("secure"), info.dns.secure) ||
        !text(o, QStringLiteral("bare"), info.dns.bare)) {
      return std::nullopt;
    }
  }
  return info;
}

QByteArray AppInfo::toJson() const {
  const QByteArray sys_json = OrderedJson()
                                  .add(QStringLiteral("email"), sys.email)
                                  .add(QStringLiteral("telegram"), sys.telegram)
                                  .add(QStringLiteral("web_side"), sys.web_side)
                                  .text();
  const QByteArray control_json =
      OrderedJson()
          .add(QStringLiteral("special_node_null_notice"), control.special_node_null_notice)
          .add(QStringLiteral("ios_pay"), control.ios_pay)
          .add(QStringLiteral("risk_notify"), control.risk_notify)
          .text();
  // A missing version is written as null, which fromJson reads as absent, so the record survives
  // the way through the cache.
  QByteArray version_json = "null";
  if (version) {
    version_json = OrderedJson()
                       .add(QStringLiteral("os"), version->os)
                       .add(QStringLiteral("version"), version->version)
                       .add(QStringLiteral("note"), version->note)
                       .add(QStringLiteral("url"), version->url)
                       .add(QStringLiteral("md5"), version->md5)
                       .add(QStringLiteral("min_version"), version->min_version)
                       .text();
  }
  const QByteArray acl_json = OrderedJson()
                                  .add(QStringLiteral("url"), acl.url)
                                  .add(QStringLiteral("md5"), acl.md5)
                                  .text();
  const QByteArray dns_json = OrderedJson()
                                  .add(QStringLiteral("secure"), dns.secure)
                                  .add(QStringLiteral("bare"), dns.bare)
                                  .text();
  // The sections are already JSON text and go in through addRaw; backup is a JSON value and goes
  // through add.
  return OrderedJson()
      .addRaw(QStringLiteral("sys"), sys_json)
      .addRaw(QStringLiteral("control"), control_json)
      .addRaw(QStringLiteral("version"), version_json)
      .add(QStringLiteral("backup"), QJsonArray::fromStringList(backup))
      .addRaw(QStringLiteral("acl"), acl_json)
      .addRaw(QStringLiteral("dns"), dns_json)
      .text();
}

void AppInfo::merge(const AppInfo& other) {
  sys = other.sys;
  // The version is the only section that outlives a record without one. The others are replaced
  // even by defaults: a record without "backup" empties the held list.
  if (other.version) version = other.version;
  control = other.control;
  backup = other.backup;
  acl = other.acl;
  dns = other.dns;
}

Task<Outcome<ApiResponse<AppInfo>>> requestSiteSettings(AppContext& ctx, qint64 uid) {
  const UserRequest body{uid, ctx.globals.device};
  co_return co_await apiPost<AppInfo>(ctx, QStringLiteral("/api_v2/settings/site"), body.toJson(),
                                      Reader<AppInfo>(&AppInfo::fromJson));
}

namespace {

// The cached record of one settings version, or nothing when it does not
// read, decipher or parse.
std::optional<AppInfo> read_cache(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Whitespace around the enciphered text, such as a final newline, is removed before it is
  // deciphered.
  const auto plain = decryptBytes(file.readAll().trimmed());
  if (!plain) return std::nullopt;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(*plain, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return AppInfo::fromJson(doc.object());
}

}  // namespace

// True when the settings came from the cache, or from the service with each later step done. False
// does not mean that held is unchanged, because the merge comes before the steps that can still
// fail.
Task<bool> loadSystemConf(AppContext& ctx, AppInfo& held, DnsPair& platformDns, qint64 uid,
                          QString version) {
  // A version that is not a plain name is never used as a path: no cache.
  const std::optional<QString> path = sysConfPath(ctx, version);
  logDebug(QStringLiteral("sysConfPath:") + path.value_or(QString()));
  QString failure;

  // An existing cache file settles this call: no host is resolved and no request is sent, whether
  // or not the file reads.
  if (path && QFileInfo::exists(*path)) {
    if (auto cached = read_cache(*path)) {
      held.merge(*cached);
      saveBackupHosts(ctx, held.backup);
      platformDns = held.dns;
      co_return true;
    }
    // An unreadable file is not followed by a request in this call. It is removed below, so the
    // next load of the same version asks the service.
    failure = QStringLiteral("cache does not read");
  } else {
    co_await resolveHosts(ctx);
    auto reply = co_await requestSiteSettings(ctx, uid);
    if (!reply) {
      failure = toString(reply.error());
    } else if (reply->code == 0 && reply->data) {
      const AppInfo& fresh = *reply->data;
      // Merged before the cache and the ACL are handled, so the new settings stay in use even if
      // one of those fails.
      held.merge(fresh);
      platformDns = fresh.dns;
      // Without a usable path the write is skipped, and that is not a failure.
      if (path && !writeFileAtomically(*path, encryptBytes(fresh.toJson()))) {
        failure = QStringLiteral("cannot write the cache");
      }
      // An empty md5 means there is no platform ACL to bring up to date, and after a failed cache
      // write the sync is not tried.
      if (failure.isEmpty() && !fresh.acl.md5.isEmpty() &&
          platformAclNeedsSync(ctx, fresh.acl.md5)) {
        logDebug(QStringLiteral("platform acl needs sync"));
        auto synced = co_await syncPlatformAcl(ctx, fresh.acl.url, fresh.acl.md5);
        if (!synced) failure = toString(synced.error());
      }
      if (failure.isEmpty()) co_return true;
    } else {
      // A refusal, or code 0 without data, changes nothing in held or platformDns and skips the
      // error log below.
      co_return false;
    }
  }
  logError(QStringLiteral("read system conf failed,err:") + failure);
  // This also removes a file written moments ago when the ACL sync failed. If it stayed, the next
  // load would take the cache branch and never try the sync again.
  if (path && QFileInfo::exists(*path)) QFile::remove(*path);
  co_return false;
}

}  // namespace zorvik::app
