// App-wide state: the API hosts, the device identity and the app version,
// restored at start from the preferences and the platform.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "macos/Runner/embedding/plugins.hpp"
#include "ui/src/app_prefs.hpp"
#include "ui/src/task.hpp"
#include "ui/src/tls_policy.hpp"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace zorvik::app {

enum class FPlatform { ANDROID, IOS, MACOS, WINDOWS };

// "FPlatform." followed by the member name.
QString toString(FPlatform platform);
// The wire form: "android", "ios", "macos", "win".
QString wireName(FPlatform platform);

// The device block of every request body and of the engine's environment.
struct Device {
  QString did = QStringLiteral("unknow");
  QString host = QStringLiteral("unknow");
  FPlatform platform = FPlatform::ANDROID;
  QString version = QStringLiteral("unknow");
  QString app_version = QStringLiteral("unknow");
  std::optional<QString> app_sign;  // App never sets it

  // {"did","host","version","app_version","app_sign","platform"} in that order;
  // empty version texts and an unset app_sign are written "unknow".
  QByteArray toJson() const;
};

struct AppGlobals {
  // Filled once at start by initAppGlobals.
  QString channel;
  QString officialSite;
  QString resourceHost;
  QString resolveHost;
  QString currentHost;  // also moved by the host failover
  bool started = false;

  QStringList backupHosts;
  QStringList certificatePins;  // upper-case hex MD5 of accepted server certificates
  Device device;
  QString appVersion;
};

// Everything App's services read and write: one per process in the app, one
// per case in the tests.
struct AppContext {
  explicit AppContext(embedding::Preferences* store) : prefs(store) {}

  AppGlobals globals;
  AppPrefs prefs;
  embedding::MethodChannel* bridge = nullptr;
  embedding::PluginRegistry plugins;
  TlsSettings tls;
};

// The "did" bridge method: the host's device id, or nothing when the call
// fails or answers no text.
Task<std::optional<QString>> bridgeDeviceId(AppContext& ctx);

using DeviceIdFallback = std::function<Task<QString>()>;

// A signed-in device keeps its stored "uuid"; otherwise the fallback gives
// the id, which is stored in "uuid".
Task<QString> deviceIdFor(AppContext& ctx, bool hasToken, DeviceIdFallback fallback);

// The host's id, else "uuid" followed by a dashless random UUID.
Task<QString> hostOrRandomDeviceId(AppContext& ctx);
QString randomDeviceId();

Task<Device> buildDevice(AppContext& ctx, bool hasToken);

// Fills the start fields (once), the device and the stored hosts.
Task<bool> initAppGlobals(AppContext& ctx, bool hasToken);

// Renews the identity after the service refused the device; false when a
// step failed.
Task<bool> initDeviceId(AppContext& ctx);

std::optional<QString> readToken(const AppContext& ctx);
bool saveToken(AppContext& ctx, const QString& token);

// Diagnostics go to App's logger, which writes nowhere.
void logDebug(const QString& line);
void logError(const QString& line);

}  // namespace zorvik::app
