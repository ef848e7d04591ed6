/*
 * Builds and restores the app-wide state in AppContext: the hosts, the device identity and the
 * sign-in token. At start, initAppGlobals sets the built-in values, awaits buildDevice, then lays
 * the deciphered hosts from the preferences over the built-in ones. buildDevice reads the plug-ins
 * and gets the id through deviceIdFor, which picks between the stored id, the host's "did" bridge
 * method and a random UUID. The coroutines take AppContext by reference and use it after
 * suspending, so it must outlive them.
 */
#include "ui/src/app_globals.hpp"

#include "ui/src/json_text.hpp"
#include "ui/src/payload_cipher.hpp"
#include "zorvik/build_settings.hpp"

#include <QUuid>

#include <string_view>

namespace zorvik::app {
namespace {

// The size is passed explicitly because a string_view need not end in a null character.
QString setting(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// The spelling "unknow" matches the defaults in Device and goes into the JSON as it stands, so
// both places must change together.
QString or_unknown(const QString& text) {
  return text.isEmpty() ? QStringLiteral("unknow") : text;
}

}  // namespace

QString toString(FPlatform platform) {
  switch (platform) {
    case FPlatform::ANDROID: return QStringLiteral("FPlatform.ANDROID");
    case FPlatform::IOS: return QStringLiteral("FPlatform.IOS");
    case FPlatform::MACOS: return QStringLiteral("FPlatform.MACOS");
    case FPlatform::WINDOWS: return QStringLiteral("FPlatform.WINDOWS");
  }
  // Reached only by a value outside the enumerators; it gives a null text. Without a default label
  // the compiler can warn when a new enumerator has no case.
  return {};
}

QString wireName(FPlatform platform) {
  switch (platform) {
    case FPlatform::ANDROID: return QStringLiteral("android");
    case FPlatform::IOS: return QStringLiteral("ios");
    case FPlatform::MACOS: return QStringLiteral("macos");
    // Not simply the member's name in lower case like the other three, so the wire name cannot be
    // derived from toString.
    case FPlatform::WINDOWS: return QStringLiteral("win");
  }
  return {};
}

// Only the version texts and app_sign pass through or_unknown. An empty host, which buildDevice
// leaves when there is no device plug-in, is written as an empty text.
QByteArray Device::toJson() const {
  return OrderedJson()
      .add(QStringLiteral("did"), did)
      .add(QStringLiteral("host"), host)
      .add(QStringLiteral("version"), or_unknown(version))
      .add(QStringLiteral("app_version"), or_unknown(app_version))
      .add(QStringLiteral("app_sign"), or_unknown(app_sign.value_or(QString())))
      .add(QStringLiteral("platform"), wireName(platform))
      .text();
}

void logDebug(const QString&) {}
void logError(const QString&) {}

Task<std::optional<QString>> bridgeDeviceId(AppContext& ctx) {
  // No bridge counts as no answer, which sends hostOrRandomDeviceId on to the random id.
  if (ctx.bridge == nullptr) co_return std::nullopt;
  embedding::MethodChannel* bridge = ctx.bridge;
  const embedding::MethodResult result = co_await CallbackAwaiter<embedding::MethodResult>(
      [bridge](std::function<void(embedding::MethodResult)> done) {
        bridge->invoke(QStringLiteral("did"), QVariant(),
                       [done](const embedding::MethodResult& r) { done(r); });
      });
  // An empty id would make every device look alike: treat it as no answer.
  if (!result.is_success() || result.value().typeId() != QMetaType::QString ||
      result.value().toString().isEmpty()) {
    co_return std::nullopt;
  }
  co_return result.value().toString();
}

QString randomDeviceId() {
  // Id128 prints 32 hex digits without braces or dashes, so the id is 36 characters long with its
  // prefix.
  return QStringLiteral("uuid") + QUuid::createUuid().toString(QUuid::Id128);
}

Task<QString> hostOrRandomDeviceId(AppContext& ctx) {
  auto did = co_await bridgeDeviceId(ctx);
  co_return did ? *did : randomDeviceId();
}

// Without a token the stored id is ignored and then overwritten: with "old" stored and "abc" from
// the host, the result and the new stored value are both "abc". The fallback is taken by value so
// that it lives in the coroutine's frame while its own task is awaited.
Task<QString> deviceIdFor(AppContext& ctx, bool hasToken, DeviceIdFallback fallback) {
  if (hasToken) {
    if (auto stored = ctx.prefs.getString(pref::uuid)) co_return *stored;
  }
  QString id = co_await fallback();
  ctx.prefs.setString(pref::uuid, id);
  co_return id;
}

Task<Device> buildDevice(AppContext& ctx, bool hasToken) {
  Device device;
  if (ctx.plugins.package_info != nullptr) {
    device.app_version = ctx.plugins.package_info->describe().version;
  } else {
    // Replaces the default "unknow" with an empty text. The JSON still says "unknow", but
    // initAppGlobals copies this field into appVersion, which is then empty.
    device.app_version.clear();
  }
  if (ctx.plugins.device_info != nullptr) {
    const auto d = ctx.plugins.device_info->describe();
    device.host = d.computer_name;
    device.version = d.os_version;
  } else {
    device.host.clear();
    device.version.clear();
  }
  // Overrides the struct's ANDROID default, so toJson writes "macos".
  device.platform = FPlatform::MACOS;
  device.app_sign.reset();
  device.did = co_await deviceIdFor(ctx, hasToken, [&ctx] { return hostOrRandomDeviceId(ctx); });
  co_return device;
}

Task<bool> initAppGlobals(AppContext& ctx, bool hasToken) {
  AppGlobals& g = ctx.globals;
  // A later call skips this block and so keeps a currentHost that has moved since the first one.
  if (!g.started) {
    g.started = true;
    g.channel = QStringLiteral("OFFICIAL");
    g.officialSite = setting(settings::official_site);
    g.resourceHost = setting(settings::resource_host);
    g.resolveHost = setting(settings::resolve_host);
    g.currentHost = setting(settings::api_host);
  }
  g.device = co_await buildDevice(ctx, hasToken);
  g.appVersion = g.device.app_version;

  const auto stored_backups = ctx.prefs.getStringList(pref::backup_hosts);
  // A missing list and an empty one are treated alike.
  if (stored_backups && !stored_backups->isEmpty()) {
    for (const auto& entry : *stored_backups) {
      // An entry that no longer deciphers (another key) is dropped, not fatal.
      if (auto host = decryptText(entry)) {
        g.backupHosts.append(*host);
      } else {
        logError(QStringLiteral("backup host does not decipher"));
      }
    }
  } else {
    logDebug(QStringLiteral("no backup hosts stored"));
  }
  if (const auto stored_main = ctx.prefs.getString(pref::main_host)) {
    const auto host = decryptText(*stored_main);
    // The host in use joins the backups before it is replaced, so it stays reachable as the last
    // choice: with built-in X, stored main B and backups [A], the result is current B and backups
    // [A, X]. A stored main host equal to the current one changes nothing, which keeps that host
    // from becoming its own backup.
    if (host && *host != g.currentHost) {
      g.backupHosts.append(g.currentHost);
      g.currentHost = *host;
    }
  }
  co_return true;
}

// Unlike deviceIdFor, this never looks at the stored id. The new one goes to both the preferences
// and the live globals, so the running app and a later start with a token use the same id.
Task<bool> initDeviceId(AppContext& ctx) {
  const QString id = co_await hostOrRandomDeviceId(ctx);
  ctx.prefs.setString(pref::uuid, id);
  ctx.globals.device.did = id;
  co_return true;
}

std::optional<QString> readToken(const AppContext& ctx) {
  return ctx.prefs.getString(pref::token);
}

bool saveToken(AppContext& ctx, const QString& token) {
  return ctx.prefs.setString(pref::token, token);
}

}  // namespace zorvik::app
