/*
 * Turns parsed JSON into records and writes records back as JSON. Reading is strict: the read
 * helpers give nothing for a wrong type, and a record with a bad required field is refused as a
 * whole, which passes upward from a line to its catalog and from an account to its login result.
 * Writing goes through OrderedJson. SelectedLine brings shared and dedicated lines into one shape,
 * and the last two functions carry JSON through a Base64 text parameter.
 */
#include "ui/src/records.hpp"

#include "ui/src/json_text.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <cmath>

namespace zorvik::app {

// A missing key reads as undefined and gives nothing, as does a number in quotes. 7.0 is taken as
// 7, while 7.5 is refused.
std::optional<qint64> readInt(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // Whole numbers within the range a double holds exactly.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) {
    // The bound is 2^53, far inside qint64, so the cast below cannot overflow.
    return std::nullopt;
  }
  return static_cast<qint64>(d);
}

// An empty string is a value here; only a missing key, null or another type gives nothing.
std::optional<QString> readText(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

// Takes JSON true and false only; 0, 1 and "true" give nothing.
std::optional<bool> readBool(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

// Missing and null give the fallback, but a wrong type still gives nothing, so callers can tell a
// default from a malformed record.
std::optional<QString> readOptionalText(const QJsonObject& o, const QString& key,
                                        const QString& fallback) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return fallback;
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

// The two layers tell three cases apart: an empty outer value is a malformed field, an empty inner
// value is an absent or null one, and otherwise the number is inside.
std::optional<std::optional<qint64>> readOptionalInt(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  // Must be an empty inner optional; std::nullopt here would mean malformed and refuse the record.
  if (v.isUndefined() || v.isNull()) return std::optional<qint64>();
  auto n = readInt(o, key);
  if (!n) return std::nullopt;
  return std::optional<qint64>(*n);
}

std::optional<UserAccount> UserAccount::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto uid = readInt(o, QStringLiteral("uid"));
  const auto user_name = readText(o, QStringLiteral("user_name"));
  const auto nick_name = readText(o, QStringLiteral("nick_name"));
  const auto email = readText(o, QStringLiteral("email"));
  const auto inviter = readText(o, QStringLiteral("inviter"));
  const auto token = readText(o, QStringLiteral("token"));
  const auto role = readInt(o, QStringLiteral("role"));
  const auto money = readInt(o, QStringLiteral("money"));  // checked, not kept
  const auto flow = readInt(o, QStringLiteral("flow"));
  const auto pflow = readInt(o, QStringLiteral("pflow"));
  const auto time = readInt(o, QStringLiteral("time"));
  const auto agent = readBool(o, QStringLiteral("agent"));
  // Tests that each field was read, not its value, so agent false and a money of 0 pass.
  if (!uid || !user_name || !nick_name || !email || !inviter || !token || !role || !money ||
      !flow || !pflow || !time || !agent) {
    return std::nullopt;
  }
  // Filled by position, so the order must follow the struct's declaration; swapping two texts
  // would still compile.
  return UserAccount{*uid,  *user_name, *nick_name, *email, *inviter, *token,
                     *role, *flow,      *pflow,     *time,  *agent};
}

std::optional<LoginResult> LoginResult::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto version = readText(o, QStringLiteral("version"));
  const auto secret = readText(o, QStringLiteral("secret"));
  const auto user = UserAccount::fromJson(o.value(QStringLiteral("user_info")));
  if (!version || !secret || !user) return std::nullopt;
  LoginResult r{*version, *secret, *user, {}};
  const QJsonValue finger = o.value(QStringLiteral("finger"));
  // The key may be missing, which leaves the list empty, but null is not undefined and refuses the
  // login result, as does a single entry that is no string.
  if (!finger.isUndefined()) {
    if (!finger.isArray()) return std::nullopt;
    for (const auto& f : finger.toArray()) {
      if (!f.isString()) return std::nullopt;
      r.finger.append(f.toString());
    }
  }
  return r;
}

std::optional<NodeInfo> NodeInfo::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto id = readInt(o, QStringLiteral("id"));
  const auto node_name = readText(o, QStringLiteral("node_name"));
  const auto country = readText(o, QStringLiteral("country"));
  const auto nodetype = readText(o, QStringLiteral("nodetype"));
  const auto settings = readText(o, QStringLiteral("settings"));
  const auto ratelimit = readOptionalInt(o, QStringLiteral("ratelimit"));
  const auto bandwidth = readInt(o, QStringLiteral("bandwidth"));
  const auto bear = readInt(o, QStringLiteral("bear"));
  // For ratelimit this tests the outer layer: an absent limit passes and only a wrong type fails.
  if (!id || !node_name || !country || !nodetype || !settings || !ratelimit || !bandwidth ||
      !bear) {
    return std::nullopt;
  }
  NodeInfo n{*id, *node_name, *country, *nodetype, *settings, *ratelimit, *bandwidth, *bear, {}};
  const QJsonValue feature = o.value(QStringLiteral("feature"));
  // feature is the one lenient field: missing, null or of another type, it leaves the list empty.
  // The empty text is kept out because split would turn it into one empty tag; "ipv6,udp" gives
  // two.
  if (feature.isString() && !feature.toString().isEmpty()) {
    n.feature = feature.toString().split(QLatin1Char(','));
  }
  return n;
}

QByteArray NodeInfo::toJson() const {
  OrderedJson j;
  j.add(QStringLiteral("id"), id)
      .add(QStringLiteral("node_name"), node_name)
      .add(QStringLiteral("country"), country)
      .add(QStringLiteral("nodetype"), nodetype)
      .add(QStringLiteral("settings"), settings);
  // An absent limit is left out rather than written as null; fromJson reads both as absent.
  if (ratelimit) j.add(QStringLiteral("ratelimit"), *ratelimit);
  j.add(QStringLiteral("bandwidth"), bandwidth)
      .add(QStringLiteral("bear"), bear)
      .add(QStringLiteral("feature"), feature.join(QLatin1Char(',')));
  return j.text();
}

std::optional<SpecialLine> SpecialLine::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const auto id = readInt(o, QStringLiteral("id"));
  const auto package_name = readText(o, QStringLiteral("package_name"));
  const auto country = readText(o, QStringLiteral("country"));
  // addr and node_name may be missing or null, but a wrong type in either still refuses the line.
  const auto addr = readOptionalText(o, QStringLiteral("addr"));
  const auto settings = readText(o, QStringLiteral("settings"));
  const auto ratelimit = readOptionalInt(o, QStringLiteral("ratelimit"));
  const auto bandwidth = readInt(o, QStringLiteral("bandwidth"));
  const auto status = readInt(o, QStringLiteral("status"));
  const auto remain = readInt(o, QStringLiteral("remain"));
  const auto node_name = readOptionalText(o, QStringLiteral("node_name"));
  if (!id || !package_name || !country || !addr || !settings || !ratelimit || !bandwidth ||
      !status || !remain || !node_name) {
    return std::nullopt;
  }
  return SpecialLine{*id,        *package_name, *country, *addr,   *settings,
                     *ratelimit, *bandwidth,    *status,  *remain, *node_name};
}

QByteArray SpecialLine::toJson() const {
  OrderedJson j;
  j.add(QStringLiteral("id"), id)
      .add(QStringLiteral("package_name"), package_name)
      .add(QStringLiteral("country"), country)
      .add(QStringLiteral("addr"), addr)
      .add(QStringLiteral("settings"), settings);
  if (ratelimit) j.add(QStringLiteral("ratelimit"), *ratelimit);
  j.add(QStringLiteral("bandwidth"), bandwidth)
      .add(QStringLiteral("status"), status)
      .add(QStringLiteral("remain"), remain)
      .add(QStringLiteral("node_name"), node_name);
  return j.text();
}

// share_node must be present as an array, though it may be empty. One bad line refuses the catalog
// instead of being dropped from it.
std::optional<NodeCatalog> NodeCatalog::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  const QJsonValue share = o.value(QStringLiteral("share_node"));
  if (!share.isArray()) return std::nullopt;
  NodeCatalog c;
  for (const auto& item : share.toArray()) {
    auto n = NodeInfo::fromJson(item);
    if (!n) return std::nullopt;
    c.share_node.push_back(std::move(*n));
  }
  const QJsonValue special = o.value(QStringLiteral("special_node"));
  // Missing and null both mean no dedicated lines; any other value must be an array.
  if (!special.isUndefined() && !special.isNull()) {
    if (!special.isArray()) return std::nullopt;
    for (const auto& item : special.toArray()) {
      auto s = SpecialLine::fromJson(item);
      if (!s) return std::nullopt;
      c.special_node.push_back(std::move(*s));
    }
  }
  // Asks whether the key is there at all, so a null quick_node is refused, unlike a null
  // special_node. Without the key the record keeps its initial value.
  if (o.contains(QStringLiteral("quick_node"))) {
    const auto quick = readInt(o, QStringLiteral("quick_node"));
    if (!quick) return std::nullopt;
    c.quick_node = *quick;
  }
  return c;
}

SelectedLine SelectedLine::fromNodeInfo(const NodeInfo& line) {
  return {line.id,        line.tag(), line.settings, QStringLiteral("share"),
          line.node_name, line.country, line.ratelimit};
}

// The shown name is the package name here, where a shared line gives its node_name.
SelectedLine SelectedLine::fromSpecialLine(const SpecialLine& line) {
  return {line.id,           line.tag(),   line.settings, QStringLiteral("special"),
          line.package_name, line.country, line.ratelimit};
}

QByteArray SelectedLine::toJson() const {
  OrderedJson j;
  j.add(QStringLiteral("id"), id)
      .add(QStringLiteral("tag"), tag)
      .add(QStringLiteral("settings"), settings)
      .add(QStringLiteral("type"), type)
      .add(QStringLiteral("name"), name)
      .add(QStringLiteral("contry"), contry);
  // Unlike the line records, which write any limit they hold, this leaves out 0 and negative
  // limits too.
  if (ratelimit && *ratelimit > 0) j.add(QStringLiteral("ratelimit"), *ratelimit);
  return j.text();
}

// Uses the standard alphabet with padding, which decodeParam reads back.
QString base64OfUtf8(const QByteArray& json) { return QString::fromLatin1(json.toBase64()); }

// Takes the Base64, UTF-8 and JSON layers off in turn and gives nothing at the first that fails.
std::optional<QJsonObject> decodeParam(const QString& param) {
  // Without the abort option Qt skips characters outside the alphabet and decodes the rest.
  auto bytes = QByteArray::fromBase64Encoding(param.toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return std::nullopt;
  // Stateless makes a sequence cut off at the end an error instead of holding it for a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoding happens on conversion to QString, so the type must be spelled out: with auto,
  // hasError would be asked before any byte was decoded.
  const QString text = utf8.decode(*bytes);
  if (utf8.hasError()) return std::nullopt;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  // An array is a valid document too, so the object test is needed besides the parse error.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

}  // namespace zorvik::app
