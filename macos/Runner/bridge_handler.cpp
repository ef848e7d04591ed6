#include "macos/Runner/bridge_handler.hpp"

#include "ffi/macos/zorvik_package.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {
namespace {

using embedding::MethodResult;

// The texts of a map argument. Null or missing values read as the empty
// text; no value when the argument is not a map or a value is not a text.
std::optional<QString> text_field(const QVariant& args, const QString& key) {
  if (args.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const auto map = args.toMap();
  auto it = map.find(key);
  if (it == map.end() || it->isNull()) return QString();
  if (it->typeId() != QMetaType::QString) return std::nullopt;
  return it->toString();
}

bool is_map_of_texts(const QVariant& args) {
  if (args.typeId() != QMetaType::QVariantMap) return false;
  for (const auto& value : args.toMap()) {
    if (!value.isNull() && value.typeId() != QMetaType::QString) return false;
  }
  return true;
}

// The integer of an argument; none for other types (booleans and floating
// values included).
std::optional<std::int64_t> integer_of(const QVariant& args) {
  switch (args.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
      return args.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
      const auto v = args.toULongLong();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
      return static_cast<std::int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::string>> list_of_texts(const QVariant& args) {
  if (args.typeId() == QMetaType::QStringList) {
    std::vector<std::string> out;
    for (const auto& s : args.toStringList()) out.push_back(s.toStdString());
    return out;
  }
  if (args.typeId() != QMetaType::QVariantList) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : args.toList()) {
    if (item.typeId() != QMetaType::QString) return std::nullopt;
    out.push_back(item.toString().toStdString());
  }
  return out;
}

// Characters as the user sees them: code points, not UTF-16 units.
qsizetype character_count(const QString& text) { return text.toUcs4().size(); }

// What the log may say about an outbound: its tag or id, never the text
// itself, whose settings carry the line's credentials.
QString outbound_label(const QString& outbound) {
  const auto doc = QJsonDocument::fromJson(outbound.toUtf8());
  if (!doc.isObject()) return QStringLiteral("<unreadable>");
  const auto obj = doc.object();
  if (obj.value("tag").isString()) return QStringLiteral("tag=") + obj.value("tag").toString();
  if (obj.value("id").isDouble()) {
    return QStringLiteral("id=") + QString::number(obj.value("id").toInteger());
  }
  return QStringLiteral("<untagged>");
}

}  // namespace

void BridgeHandler::handleBridgeCall(const embedding::MethodCall& call,
                                     const embedding::ReplyFn& reply) {
  const QString& method = call.method;
  const QVariant& args = call.arguments;

  if (method == QLatin1String("setup")) {
    // The UI always sends a map of texts; anything else sets nothing up.
    if (!is_map_of_texts(args)) return reply(MethodResult::success(false));
    ZorvikEnv env{*text_field(args, "env"), *text_field(args, "config")};
    s_.tunnel.set_b_env(env);
    const auto code = ZorvikPackage::zorvik_runtime_setup_system(env.env.toStdString(),
                                                                 env.config.toStdString());
    return reply(MethodResult::success(code == 0));
  }

  if (method == QLatin1String("start_system") || method == QLatin1String("start_tun")) {
    const auto outbound = text_field(args, "outbound");
    if (!outbound || character_count(*outbound) < 2) return reply(MethodResult::success(false));
    if (method == QLatin1String("start_system")) {
      const auto failure = start_mode_system(*outbound);
      reply(MethodResult::success(true));
      return alert_after_reply(failure);
    }
    start_mode_tun(*outbound);
    return reply(MethodResult::success(true));
  }

  if (method == QLatin1String("stop")) {
    s_.system_log.log_default(QStringLiteral("stop--called"));
    const auto failure = stop();
    reply(MethodResult::success(false));
    return alert_after_reply(failure);
  }

  if (method == QLatin1String("set_proxy_policy")) {
    // The engine takes a signed byte: a value outside it would be narrowed
    // into another mode, so it is refused like any other bad argument.
    const auto code = integer_of(args);
    if (code && *code >= std::numeric_limits<std::int8_t>::min() &&
        *code <= std::numeric_limits<std::int8_t>::max()) {
      ZorvikPackage::zorvik_panel_proxy_mode(static_cast<std::int8_t>(*code));
      s_.tunnel.sendMessage(QStringLiteral("setProxyPolicy"), QString::number(*code), nullptr);
    }
    return reply(MethodResult::success(false));
  }

  if (method == QLatin1String("ping")) {
    auto outbounds = list_of_texts(args);
    reply(MethodResult::success(true));
    if (outbounds) {
      s_.dispatcher.global_async([list = std::move(*outbounds)] {
        ZorvikPackage::zorvik_pin_tcp(list);
      });
    }
    return;
  }

  if (method == QLatin1String("did")) {
    return reply(MethodResult::success(s_.logger.readOrGenerateUid()));
  }

  if (method == QLatin1String("mark_acl_manual")) {
    // A mark that could not be stored is reported, not claimed.
    return reply(MethodResult::success(s_.defaults.set_bool(QStringLiteral("sync_acl_manual"), true)));
  }

  if (method == QLatin1String("mark_acl_platform")) {
    return reply(MethodResult::success(s_.defaults.set_bool(QStringLiteral("sync_acl_platform"), true)));
  }

  reply(MethodResult::not_implemented());
}

void BridgeHandler::alert_after_reply(const std::optional<HelperCallResult>& failure) {
  if (!failure) return;
  // The reply was queued on the main queue when it was given, so the modal
  // alert queued now runs after App has its answer.
  auto& helper = s_.helper;
  s_.dispatcher.main_async([&helper, text = failure->text()] { helper.showHelperBrokenAlert(text); });
}

std::optional<HelperCallResult> BridgeHandler::start_mode_system(const QString& outbound) {
  if (!s_.helper.checkHelperInstall()) return std::nullopt;
  auto result = s_.helper.ping(2);
  if (result.is_success()) result = s_.helper.enableProxy(http_port, socks_port, 5);
  if (!result.is_success()) return result;
  systemProxyEnabled_ = true;
  ZorvikPackage::zorvik_runtime_start_system(outbound.toStdString());
  return std::nullopt;
}

void BridgeHandler::start_mode_tun(const QString& outbound) {
  s_.system_log.log_default(QStringLiteral("start [tun] outbound:") + outbound_label(outbound));
  s_.tunnel.start_mode_tun(outbound);
}

std::optional<HelperCallResult> BridgeHandler::stop() {
  const int status = s_.tunnel.status();
  if (status == TunnelManager::status_connected || status == TunnelManager::status_connecting) {
    s_.tunnel.stop();
  }
  ZorvikPackage::zorvik_stop_runtime();
  const bool was_enabled = std::exchange(systemProxyEnabled_, false);
  auto result = s_.helper.disableProxy(3);
  if (!result.is_success() && was_enabled) return result;
  return std::nullopt;
}

}  // namespace zorvik
