// The engine's configuration and environment record as App writes them,
// the routing policy codes and the capture mode, and how the stored
// preferences shape the configuration.
#pragma once

#include "ui/src/app_globals.hpp"
#include "ui/src/site_settings.hpp"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace zorvik::app {

// The routing policy; the code reaches the engine as "proxy_mode" and
// through set_proxy_policy. Code 2 belongs to no member.
enum class ProxyMode { GLOBAL_PROXY = 0, AUTO_WHITE = 1, AUTO_DNS = 3, DIRECT = 4 };

int codeOf(ProxyMode mode);
// "global_proxy", "auto_white", "auto_dns", "direct": the preference text.
QString prefTextOf(ProxyMode mode);
// "ProxyMode." followed by the member name.
QString toString(ProxyMode mode);
// The stored text, compared exactly; anything else (or nothing) is AUTO_DNS.
ProxyMode proxyModeFromPref(const std::optional<QString>& text);
std::optional<ProxyMode> proxyModeFromCode(int code);

enum class WindowsRunMode { System, Tun };
QString toString(WindowsRunMode mode);  // "WindowsRunMode.System" / ".Tun"
// "tun" exactly gives Tun, anything else System.
WindowsRunMode runModeFromPref(const std::optional<QString>& text);

enum class LogLevel { DEBUG };
QString toString(LogLevel level);

// The public DNS presets of the settings page; a key not among them gives
// the configuration's default pair.
DnsPair dnsPresetOf(const QString& key);
bool isDnsPreset(const QString& key);

struct Config {
  struct Log {
    LogLevel level = LogLevel::DEBUG;
    QString output = QStringLiteral("console");
  };
  struct Acl {
    QString main_rule_name = QStringLiteral("acl_auto_white.conf");
    QString manual_rule_name = QStringLiteral("acl_manual.conf");
    QString platform_rule_name = QStringLiteral("acl_platform.conf");
    std::optional<QString> geoip_name = QStringLiteral("geoip-cn-private.mmdb");
    std::optional<QStringList> white_host;  // null until the first host is added
  };
  struct Dns {
    DnsPair platform = defaultDnsPair();
    std::optional<DnsPair> setting;
    int local_mode = 2;
    QString local_strategy = QStringLiteral("fake_dns");
  };
  struct Ctl {
    bool report_log = false;
    ProxyMode proxy_mode = ProxyMode::AUTO_DNS;
  };

  Log log;
  Acl acl;
  Dns dns;
  Ctl ctl;

  // {"log","acl","dns","ctl"} in this order.
  QByteArray toJson() const;
};

// Writes the stored choices and the API hosts (as white hosts) into `config`
// and `runMode`.
void applyStoredSettings(const AppContext& ctx, Config& config, WindowsRunMode& runMode);

// The environment record's plain JSON: host, rpath, token, user, device.
struct SurfaceEnvInput {
  QString host;
  QString rpath;
  QString token;
  qint64 uid = 0;
  qint64 flow = 0;
  qint64 pflow = 0;
  Device device;
};
QByteArray surfaceEnvJson(const SurfaceEnvInput& env);

}  // namespace zorvik::app
