// The records a signed-in user sees: the account, the sign-in reply, the
// line catalogue and the data of the store, order, ticket, user-centre and
// agent paths.
#include "tools/fake-service/fake_service.hpp"

#include <QJsonArray>
#include <QJsonDocument>

namespace zorvik::fake {

// Traffic counts 1024000 to the G, as the "Traffic 50G" package with its 51200000 shows, so
// 2048000 is the account's 2 G. fixture_data() copies the uid into the order and agent records.
QJsonObject fixture_user() {
  return QJsonObject{{"uid", 1001},
                     {"user_name", "demo_user"},
                     {"nick_name", "Demo"},
                     {"email", "demo@fake.test"},
                     {"inviter", "INVITE1001"},
                     {"token", "fake-token"},
                     {"role", 3},
                     {"money", 0},
                     {"flow", 2048000},
                     {"pflow", 512000},
                     {"time", 30},
                     {"agent", true}};
}

QJsonObject fixture_login(const QJsonObject& user) {
  // The catalogue's "settings" are sealed under this same constant, so a client needs the secret
  // from here to open them; changing only one of the two places would leave the lines unreadable.
  // `user` goes in as given, so a record replaced through set_user() shows up at the next sign-in.
  return QJsonObject{{"version", "1"},
                     {"secret", fixture_secret},
                     {"user_info", user},
                     {"finger", QJsonArray{}}};
}

QString shadowsocks_line_settings(const QString& host_port, const QString& method,
                                  const QString& password) {
  // The stream half carries the address in its nested "relay" object, beneath the method and
  // password.
  const QJsonObject stream{{"type", "shadowsocks"},
                           {"method", method},
                           {"password", password},
                           {"relay", QJsonObject{{"type", "tcp"}, {"addr", host_port}}}};
  // The datagram half has the address at its own level, and its "inner" object names just the
  // transport. Both halves share one address, method and password.
  const QJsonObject datagram{{"addr", host_port},
                             {"type", "shadowsocks"},
                             {"method", method},
                             {"password", password},
                             {"inner", QJsonObject{{"type", "udp"}}}};
  // The result is plain JSON text; fixture_line_catalog() has it sealed through line_link().
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"stream", stream}, {"datagram", datagram}}).toJson(QJsonDocument::Compact));
}

QJsonObject fixture_line_catalog(const QString& plain_settings) {
  // Sealed once, and the same text goes into all four lines. The constant has 32 characters, so
  // AES-256 is used; QByteArray stops at the terminating zero and does not count it. A secret of,
  // say, 20 characters would leave the settings empty.
  const QString line_settings = line_link(plain_settings, QByteArray(fixture_secret));
  // Fills in what the shared lines have in common. `ratelimit` is a QJsonValue and not an int, so
  // that a line can carry null.
  const auto shared = [&](int id, const char* name, const char* country, const char* type,
                          const QJsonValue& ratelimit, const char* feature) {
    return QJsonObject{{"id", id},
                       {"node_name", name},
                       {"country", country},
                       {"nodetype", type},
                       {"settings", line_settings},
                       {"ratelimit", ratelimit},
                       {"bandwidth", 102400},
                       {"bear", 1},
                       {"feature", feature}};
  };
  // Between them the lines show a client null, 5 and 0 as "ratelimit", and one has an empty
  // "feature" text.
  const QJsonArray share{shared(12, "Local SS", "jp", "VIP", QJsonValue::Null, "stream,game"),
                         shared(13, "Local SS 2", "us", "VIP", 5, ""),
                         shared(21, "Free Local", "sg", "Free", 0, "stream")};
  // The dedicated line uses other keys than the shared ones: its title is in "package_name" while
  // "node_name" is null, so a reader of names has to cope with null.
  const QJsonArray special{QJsonObject{{"id", 7},
                                       {"package_name", "Exclusive JP"},
                                       {"country", "jp"},
                                       {"addr", "127.0.0.1"},
                                       {"settings", line_settings},
                                       {"ratelimit", QJsonValue::Null},
                                       {"bandwidth", 204800},
                                       {"status", 1},
                                       {"remain", 20},
                                       {"node_name", QJsonValue::Null}}};
  // The 12 is the id of "Local SS" in `share`; renumbering that line means changing both.
  return QJsonObject{{"share_node", share}, {"special_node", special}, {"quick_node", 12}};
}

// Chooses by the path alone, compared in full, so "/api_v2/coupons" and "/api_v2/coupons_list" are
// separate cases. The request body is not seen here: a path gives the same data whatever id the
// client asked about.
QJsonValue fixture_data(const QString& path, const QJsonObject& user) {
  if (path == QLatin1String("/api_v2/user_info") || path == QLatin1String("/api_v2/user_bind_email") ||
      path == QLatin1String("/api_v2/user_password") || path == QLatin1String("/api_v2/coupons")) {
    return user;
  }
  if (path == QLatin1String("/api_v2/user_email") || path == QLatin1String("/api_v2/nick_name") ||
      path == QLatin1String("/api_v2/update_special_name") ||
      path == QLatin1String("/api_v2/update_order") || path == QLatin1String("/api_v2/account_cancle")) {
    // An empty object and not null, because builtin() takes null for an unknown path and would
    // answer 404.
    return QJsonObject{};
  }
  if (path == QLatin1String("/api_v2/package_list")) {
    // At 1024000 to the G, 102400000 is 100 G for the month and 1228800000 is 1200 G, twelve times
    // that, for the year.
    const QJsonArray vip{
        QJsonObject{{"id", 1}, {"package_name", "VIP Month"}, {"node_count", 20},
                    {"device_limit", 3}, {"period", 30}, {"flow", 102400000}, {"price", 1999},
                    {"tag", "vip_m"}, {"features", QJsonArray{"All lines", "3 devices"}}},
        QJsonObject{{"id", 2}, {"package_name", "VIP Year"}, {"node_count", 20},
                    {"device_limit", 5}, {"period", 365}, {"flow", 1228800000}, {"price", 19999},
                    {"tag", "vip_y"}, {"features", QJsonArray{"All lines"}}}};
    const QJsonArray flow{QJsonObject{{"id", 11}, {"package_name", "Traffic 50G"},
                                      {"flow", 51200000}, {"price", 999}, {"tag", "flow_50"}}};
    const QJsonArray special{QJsonObject{
        {"id", 31}, {"package_name", "Exclusive JP"}, {"country", "jp"}, {"bandwidth", 204800},
        {"flow", 204800000}, {"price", 4999}, {"stock", 3}, {"device_limit", 2},
        {"tag", "sp_jp"}, {"features", QJsonArray{"Dedicated IP"}}}};
    return QJsonObject{{"vip_info", vip}, {"flow_info", flow}, {"special_info", special}};
  }
  if (path == QLatin1String("/api_v2/checkout") || path == QLatin1String("/api_v2/speical_node_renew")) {
    // "param" is the payment address in Base64, so a client has to decode it before use. The "oid"
    // is the same id that order_info reports on.
    return QJsonObject{{"param", QString::fromLatin1(QByteArray("https://pay.fake.test/order/F1001").toBase64())},
                       {"oid", "F1001"},
                       {"platform", "stripe"},
                       {"referer", ""}};
  }
  if (path == QLatin1String("/api_v2/order_info")) {
    // The status is fixed, so a client that polls after checkout sees "successed" at the first
    // call, with no pending step.
    return QJsonObject{{"id", "F1001"}, {"status", "successed"}};
  }
  // 501 is also the ticket in list_order and info_order, so a client can create it and then open
  // it.
  if (path == QLatin1String("/api_v2/create_ticket")) return QJsonObject{{"wid", 501}};
  // These records are tickets in spite of the path; purchases come from order_list further down.
  // One is waiting and one closed, which gives a client both states.
  if (path == QLatin1String("/api_v2/list_order")) {
    return QJsonArray{QJsonObject{{"id", 501}, {"created_at", "2026-12-01T08:30:00Z"},
                                  {"title", "Node connection issue"},
                                  {"form_data", "The JP line is slow in the evening."},
                                  {"status", "Waiting"}},
                      QJsonObject{{"id", 502}, {"created_at", "2026-11-20T10:00:00Z"},
                                  {"title", "Recharge issue"}, {"form_data", "Paid twice."},
                                  {"status", "Closed"}}};
  }
  // Used by both info_order and order_message, so the two cannot disagree. The older message comes
  // first and repeats the "form_data" of ticket 501.
  const QJsonArray thread{
      QJsonObject{{"created_at", "2026-12-01T08:30:00Z"}, {"send_user_nick_name", "Demo"},
                  {"rev_user_nick_name", "admin_api"}, {"content", "The JP line is slow in the evening."}},
      QJsonObject{{"created_at", "2026-12-01T09:00:00Z"}, {"send_user_nick_name", "admin_api"},
                  {"rev_user_nick_name", "Demo"}, {"content", "We are looking into it."}}};
  if (path == QLatin1String("/api_v2/info_order")) {
    return QJsonObject{{"w_id", 501}, {"create_date", "2026-12-01T08:30:00Z"}, {"status", "Waiting"},
                       {"title", "Node connection issue"}, {"form_date", thread}};
  }
  if (path == QLatin1String("/api_v2/order_message")) return thread;
  if (path == QLatin1String("/api_v2/announcements")) {
    return QJsonArray{QJsonObject{{"id", 1}, {"title", "Maintenance"},
                                  {"content", "The US lines restart on Sunday at 02:00."},
                                  {"created_at", "2026-12-10"}, {"sort", 1}}};
  }
  if (path == QLatin1String("/api_v2/coupons_list")) {
    return QJsonArray{QJsonObject{{"id", 9}, {"name", "Welcome"}, {"flow", 10240000}, {"money", 0},
                                  {"status", "open"}, {"time", 7}, {"validity", "2027-01-31T00:00:00Z"}}};
  }
  if (path == QLatin1String("/api_v2/order_list")) {
    // The uid follows the record passed in. If that has none, the value is undefined and
    // QJsonObject leaves the key out.
    return QJsonArray{QJsonObject{{"id", 301}, {"uid", user.value("uid")}, {"created_at", "2026-11-01"},
                                  {"money", 1999}, {"package_name", "VIP Month"}, {"status", "paid"}}};
  }
  if (path == QLatin1String("/api_v2/agent_detail")) {
    // Serves as both today's and the month's figures. They agree with the store: 3 orders at the
    // "VIP Month" price of 1999 make 5997.
    const QJsonObject period{{"new_slave", 2}, {"order", 3}, {"money", 5997}};
    return QJsonObject{{"over_view", QJsonObject{{"uid", user.value("uid")}, {"slave_count", 12},
                                                {"vip_count", 5}, {"pending_money", 12000},
                                                {"scale", 20}, {"settle_type", 1}}},
                       {"today", period},
                       {"month", period},
                       {"reports", QJsonArray{}}};
  }
  // Null is reserved for unknown paths, so a path added above must return something else, even if
  // only an empty object or array.
  return QJsonValue::Null;
}

}  // namespace zorvik::fake
