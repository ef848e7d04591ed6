// The service's records as App reads and writes them: the account and the
// sign-in reply, the shared and dedicated lines, the line catalogue, the
// line chosen for connecting (whose JSON is the engine's outbound text) and
// the Base64 route parameter documents.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zorvik::app {

// The account record; every key is required with its type.
struct UserAccount {
  qint64 uid = 0;
  QString user_name;
  QString nick_name;
  QString email;
  QString inviter;
  QString token;
  qint64 role = 0;
  qint64 flow = 0;
  qint64 pflow = 0;
  qint64 time = 0;
  bool agent = false;

  static std::optional<UserAccount> fromJson(const QJsonValue& value);
  bool operator==(const UserAccount&) const = default;
};

struct LoginResult {
  QString version;
  QString secret;
  UserAccount user_info;
  QStringList finger;  // absent reads as empty

  static std::optional<LoginResult> fromJson(const QJsonValue& value);
};

// One shared line.
struct NodeInfo {
  qint64 id = 0;
  QString node_name;
  QString country;
  QString nodetype;
  QString settings;
  std::optional<qint64> ratelimit;
  qint64 bandwidth = 0;
  qint64 bear = 0;
  QStringList feature;

  static std::optional<NodeInfo> fromJson(const QJsonValue& value);
  // Keys in the order id, node_name, country, nodetype, settings, ratelimit
  // (only when set), bandwidth, bear, feature (joined with ",").
  QByteArray toJson() const;
  QString tag() const { return QStringLiteral("s_") + QString::number(id); }
  bool operator==(const NodeInfo&) const = default;
};

// One dedicated line of the user.
struct SpecialLine {
  qint64 id = 0;
  QString package_name;
  QString country;
  QString addr;  // absent or null reads as ""
  QString settings;
  std::optional<qint64> ratelimit;
  qint64 bandwidth = 0;
  qint64 status = 0;  // 0: under maintenance
  qint64 remain = 0;  // days left
  QString node_name;  // the user's own name; absent or null reads as ""

  static std::optional<SpecialLine> fromJson(const QJsonValue& value);
  // Keys in the order id, package_name, country, addr, settings, ratelimit
  // (only when set), bandwidth, status, remain, node_name.
  QByteArray toJson() const;
  QString tag() const { return QStringLiteral("p_") + QString::number(id); }
  bool operator==(const SpecialLine&) const = default;
};

struct NodeCatalog {
  std::vector<NodeInfo> share_node;
  std::vector<SpecialLine> special_node;  // null or absent reads as empty
  qint64 quick_node = -1;                 // read only when present

  static std::optional<NodeCatalog> fromJson(const QJsonValue& value);
};

// The line chosen for connecting.
struct SelectedLine {
  qint64 id = 0;
  QString tag;
  QString settings;
  QString type;  // "share" or "special"
  QString name;
  QString contry;
  std::optional<qint64> ratelimit;

  static SelectedLine fromNodeInfo(const NodeInfo& line);
  static SelectedLine fromSpecialLine(const SpecialLine& line);
  // The outbound text: id, tag, settings, type, name, contry and last
  // ratelimit, written only when above 0.
  QByteArray toJson() const;
  bool operator==(const SelectedLine&) const = default;
};

// A route's "param": standard Base64 of the UTF-8 of a JSON object.
QString base64OfUtf8(const QByteArray& json);
// Base64, then strict UTF-8, then a JSON object; nothing when any step fails.
std::optional<QJsonObject> decodeParam(const QString& param);

// Strict field readers shared by the record readers: nothing when the key
// is missing or of another type. Integers must be whole numbers.
std::optional<qint64> readInt(const QJsonObject& o, const QString& key);
std::optional<QString> readText(const QJsonObject& o, const QString& key);
std::optional<bool> readBool(const QJsonObject& o, const QString& key);
// Missing or null gives `fallback`; another type gives nothing.
std::optional<QString> readOptionalText(const QJsonObject& o, const QString& key,
                                        const QString& fallback = {});
// Missing or null gives an unset value; another type fails (outer nothing).
std::optional<std::optional<qint64>> readOptionalInt(const QJsonObject& o, const QString& key);

}  // namespace zorvik::app
