// The service's site settings: contact data, backup API hosts, the
// platform rule file's address and digest, DNS defaults and the current app
// version; loaded once per settings version and cached enciphered.
#pragma once

#include "ui/src/api_client.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/task.hpp"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace zorvik::app {

// A DNS-over-HTTPS upstream ("doh://" IPv4 ":" port "#" host name) and a
// plain DNS server's IPv4 address.
struct DnsPair {
  QString secure;
  QString bare;
  bool operator==(const DnsPair&) const = default;
};

DnsPair defaultDnsPair();

struct AppInfo {
  struct Sys {
    QString email;
    QString telegram;
    QString web_side;
    bool operator==(const Sys&) const = default;
  };
  struct Control {
    bool special_node_null_notice = false;
    bool ios_pay = true;
    bool risk_notify = false;
    bool operator==(const Control&) const = default;
  };
  struct Version {
    QString os;
    QString version;
    QString note;
    QString url;
    QString md5;
    QString min_version;
    bool operator==(const Version&) const = default;
  };
  struct Acl {
    QString url;
    QString md5;
    bool operator==(const Acl&) const = default;
  };

  Sys sys;
  Control control;
  std::optional<Version> version;
  QStringList backup;
  Acl acl;
  DnsPair dns = defaultDnsPair();

  bool operator==(const AppInfo&) const = default;

  // What the app holds before any settings arrive: the deployment's contact
  // texts and site, the defaults elsewhere, no version section.
  static AppInfo initial();
  // Nothing when "sys" is missing or a present section lacks a required
  // field or has one of another type.
  static std::optional<AppInfo> fromJson(const QJsonValue& value);
  // Sections in the order "sys", "control", "version", "backup", "acl", "dns".
  QByteArray toJson() const;

  // Takes a newly read record in: "version" only when it has one.
  void merge(const AppInfo& other);
};

// POST "/api_v2/settings/site" to the current host, without failover.
Task<Outcome<ApiResponse<AppInfo>>> requestSiteSettings(AppContext& ctx, qint64 uid);

// Loads the site settings of one settings version into `held`: from the
// cache file when there is one, else from the service (then cached, and the
// platform rule file fetched when its digest changed). `platformDns` is the
// engine configuration's platform DNS pair. Failures are logged and leave
// `held` as it was; a cache file that failed is removed so that the next
// session fetches again. True when settings were taken in.
Task<bool> loadSystemConf(AppContext& ctx, AppInfo& held, DnsPair& platformDns, qint64 uid,
                          QString version);

}  // namespace zorvik::app
