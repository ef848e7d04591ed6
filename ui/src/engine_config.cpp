/*
 * Produces the JSON texts for the engine's config and for the surface environment, and converts
 * the mode enums to and from their stored, numeric and printed forms. applyStoredSettings lays the
 * stored preferences and the current hosts over a Config, so it has to run before toJson for them
 * to show in the text. Nested objects are built from the inside out: each inner one becomes text
 * first and is then inserted raw into the outer one.
 */
#include "ui/src/engine_config.hpp"

#include "ui/src/json_text.hpp"

#include <QJsonArray>

namespace zorvik::app {

// toJson writes this number as proxy_mode, so the enumerators' values are part of the config
// format and renumbering them changes it.
int codeOf(ProxyMode mode) { return static_cast<int>(mode); }

// These texts have to match the ones proxyModeFromPref compares with, or a stored choice would
// read back as AUTO_DNS.
QString prefTextOf(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::GLOBAL_PROXY: return QStringLiteral("global_proxy");
    case ProxyMode::AUTO_WHITE: return QStringLiteral("auto_white");
    case ProxyMode::AUTO_DNS: return QStringLiteral("auto_dns");
    case ProxyMode::DIRECT: return QStringLiteral("direct");
  }
  return {};
}

QString toString(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::GLOBAL_PROXY: return QStringLiteral("ProxyMode.GLOBAL_PROXY");
    case ProxyMode::AUTO_WHITE: return QStringLiteral("ProxyMode.AUTO_WHITE");
    case ProxyMode::AUTO_DNS: return QStringLiteral("ProxyMode.AUTO_DNS");
    case ProxyMode::DIRECT: return QStringLiteral("ProxyMode.DIRECT");
  }
  return {};
}

ProxyMode proxyModeFromPref(const std::optional<QString>& text) {
  if (!text) return ProxyMode::AUTO_DNS;
  if (*text == QLatin1String("global_proxy")) return ProxyMode::GLOBAL_PROXY;
  if (*text == QLatin1String("auto_white")) return ProxyMode::AUTO_WHITE;
  if (*text == QLatin1String("direct")) return ProxyMode::DIRECT;
  // "auto_dns" itself ends here together with unknown texts, so it needs no test of its own.
  return ProxyMode::AUTO_DNS;
}

// Code 2 has no mode and gives nothing, like other unlisted numbers; unlike an unknown stored
// text, a bad code is not turned into a default.
std::optional<ProxyMode> proxyModeFromCode(int code) {
  switch (code) {
    case 0: return ProxyMode::GLOBAL_PROXY;
    case 1: return ProxyMode::AUTO_WHITE;
    case 3: return ProxyMode::AUTO_DNS;
    case 4: return ProxyMode::DIRECT;
    default: return std::nullopt;
  }
}

QString toString(WindowsRunMode mode) {
  return mode == WindowsRunMode::Tun ? QStringLiteral("WindowsRunMode.Tun")
                                     : QStringLiteral("WindowsRunMode.System");
}

// Just the exact text "tun" gives Tun; a missing value or another spelling such as "TUN" gives
// System.
WindowsRunMode runModeFromPref(const std::optional<QString>& text) {
  return text && *text == QLatin1String("tun") ? WindowsRunMode::Tun : WindowsRunMode::System;
}

QString toString(LogLevel) { return QStringLiteral("LogLevel.DEBUG"); }

namespace {

// Plain character pointers let the table be constexpr; dnsPresetOf makes the strings when asked.
struct Preset {
  const char* key;
  const char* secure;
  const char* bare;
};

constexpr Preset dns_presets[] = {
    {"ali", "doh://223.5.5.5:443#dns.alidns.com", "223.5.5.5"},
    {"tencent", "doh://120.53.53.53:443#120.53.53.53", "119.29.29.29"},
    {"baidu", "doh://120.53.53.53:443#120.53.53.53", "180.76.76.76"},
    {"qihoo", "doh://111.7.73.60:443#doh.360.cn", "101.226.4.6"},
    {"cloudflare", "doh://1.1.1.1:443#cloudflare-dns.com", "1.1.1.1"},
};

QByteArray pairJson(const DnsPair& p) {
  return OrderedJson().add(QStringLiteral("secure"), p.secure).add(QStringLiteral("bare"), p.bare).text();
}

}  // namespace

// The match is exact, so "ali" is known and "Ali" is not. This tells a known key from one that
// dnsPresetOf would answer with the default pair.
bool isDnsPreset(const QString& key) {
  for (const auto& p : dns_presets) {
    if (key == QLatin1String(p.key)) return true;
  }
  return false;
}

DnsPair dnsPresetOf(const QString& key) {
  for (const auto& p : dns_presets) {
    if (key == QLatin1String(p.key)) {
      return {QString::fromLatin1(p.secure), QString::fromLatin1(p.bare)};
    }
  }
  return defaultDnsPair();
}

// Unset optionals are written in two ways: geoip_name and white_host are left out, while
// dns.setting becomes null. A white_host that is set but empty is still written, as an empty
// array.
QByteArray Config::toJson() const {
  const QByteArray log_json = OrderedJson()
                                  .add(QStringLiteral("level"), QStringLiteral("debug"))
                                  .add(QStringLiteral("output"), log.output)
                                  .text();
  OrderedJson acl_json;
  acl_json.add(QStringLiteral("main_rule_name"), acl.main_rule_name)
      .add(QStringLiteral("manual_rule_name"), acl.manual_rule_name)
      .add(QStringLiteral("platform_rule_name"), acl.platform_rule_name);
  if (acl.geoip_name) acl_json.add(QStringLiteral("geoip_name"), *acl.geoip_name);
  if (acl.white_host) {
    acl_json.add(QStringLiteral("white_host"), QJsonArray::fromStringList(*acl.white_host));
  }
  const QByteArray local = OrderedJson()
                               .add(QStringLiteral("mode"), dns.local_mode)
                               .add(QStringLiteral("strategy"), dns.local_strategy)
                               .text();
  const QByteArray dns_json =
      OrderedJson()
          .addRaw(QStringLiteral("platform"), pairJson(dns.platform))
          .addRaw(QStringLiteral("setting"), dns.setting ? pairJson(*dns.setting) : "null")
          .addRaw(QStringLiteral("local_dns"), local)
          .text();
  const QByteArray ctl_json = OrderedJson()
                                  .add(QStringLiteral("report_log"), ctl.report_log)
                                  .add(QStringLiteral("proxy_mode"), codeOf(ctl.proxy_mode))
                                  .text();
  return OrderedJson()
      .addRaw(QStringLiteral("log"), log_json)
      .addRaw(QStringLiteral("acl"), acl_json.text())
      .addRaw(QStringLiteral("dns"), dns_json)
      .addRaw(QStringLiteral("ctl"), ctl_json)
      .text();
}

void applyStoredSettings(const AppContext& ctx, Config& config, WindowsRunMode& runMode) {
  // A missing preference sets a mode too: AUTO_DNS then replaces whatever the config held.
  config.ctl.proxy_mode = proxyModeFromPref(ctx.prefs.getString(pref::proxy_model));
  // Unlike the two modes, a missing address leaves dns.setting as it was; an unknown key sets the
  // default pair.
  if (const auto dns = ctx.prefs.getString(pref::dns_addr)) config.dns.setting = dnsPresetOf(*dns);
  runMode = runModeFromPref(ctx.prefs.getString(pref::win_run_mode));
  // Appending needs a list, so an unset one is created empty first. Hosts already listed stay in
  // front, followed by the current host and then the backups; each call appends them again.
  if (!config.acl.white_host) config.acl.white_host.emplace();
  config.acl.white_host->append(ctx.globals.currentHost);
  config.acl.white_host->append(ctx.globals.backupHosts);
}

// uid, flow and pflow lie beside the host fields in the input but go into a nested user object,
// while device supplies its own JSON.
QByteArray surfaceEnvJson(const SurfaceEnvInput& env) {
  const QByteArray user = OrderedJson()
                              .add(QStringLiteral("uid"), env.uid)
                              .add(QStringLiteral("flow"), env.flow)
                              .add(QStringLiteral("pflow"), env.pflow)
                              .text();
  return OrderedJson()
      .add(QStringLiteral("host"), env.host)
      .add(QStringLiteral("rpath"), env.rpath)
      .add(QStringLiteral("token"), env.token)
      .addRaw(QStringLiteral("user"), user)
      .addRaw(QStringLiteral("device"), env.device.toJson())
      .text();
}

}  // namespace zorvik::app
