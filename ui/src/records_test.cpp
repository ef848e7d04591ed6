/*
 * Pins the strict reading and the exact written text of the records and of the route parameter.
 * The fixture builders give valid JSON objects; the refusal tests change one key of a valid form
 * and expect nothing back. Written forms are compared as literal text, so the order of the keys is
 * part of what is checked. The tests share no state and can run in any order.
 */
#include "ui/src/records.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

// A complete account. "money" has no field in UserAccount, yet the reader is expected to check it,
// so it belongs to the valid form.
QJsonObject account_json() {
  return QJsonObject{{"uid", 7},        {"user_name", "u"}, {"nick_name", "n"}, {"email", "e@x.y"},
                     {"inviter", "INV"}, {"token", "tok"},  {"role", 3},        {"money", 5},
                     {"flow", 100},      {"pflow", 20},     {"time", 9},        {"agent", false}};
}

QJsonObject node_json(int id, const char* type) {
  return QJsonObject{{"id", id},        {"node_name", "Line"}, {"country", "jp"}, {"nodetype", type},
                     {"settings", "{}"}, {"ratelimit", 5},     {"bandwidth", 1024}, {"bear", 2},
                     {"feature", "a,b"}};
}

// Leaves out addr and ratelimit and sets node_name to null, so one fixture covers both ways in
// which an optional key can be without a value.
QJsonObject special_json() {
  return QJsonObject{{"id", 7},        {"package_name", "Pkg"}, {"country", "jp"},
                     {"settings", "{}"}, {"bandwidth", 10},     {"status", 1},
                     {"remain", 3},      {"node_name", QJsonValue::Null}};
}

TEST(RecordsTest, AccountNeedsEveryKeyWithItsType) {
  const auto a = UserAccount::fromJson(account_json());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->uid, 7);
  EXPECT_EQ(a->pflow, 20);
  EXPECT_FALSE(a->agent);
  struct Case {
    const char* key;
    QJsonValue value;
  };
  // One case for each kind of refusal: text for a number, a fraction for a whole number, a number
  // for a bool, null for a text, and Undefined, which the loop turns into a missing key.
  const Case broken[] = {{"money", "5"}, {"uid", 1.5}, {"agent", 1}, {"email", QJsonValue::Null},
                         {"token", QJsonValue::Undefined}};
  for (const auto& c : broken) {
    QJsonObject o = account_json();
    if (c.value.isUndefined()) {
      o.remove(c.key);
    } else {
      o.insert(c.key, c.value);
    }
    EXPECT_FALSE(UserAccount::fromJson(o)) << c.key;
  }
}

TEST(RecordsTest, LoginResultPinsDefaultToEmpty) {
  QJsonObject login{{"version", "3"}, {"secret", "s"}, {"user_info", account_json()}};
  auto r = LoginResult::fromJson(login);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->finger.isEmpty());
  login.insert("finger", QJsonArray{"AB", "CD"});
  r = LoginResult::fromJson(login);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->finger, (QStringList{"AB", "CD"}));
  // One pin of another type fails the whole reply instead of being skipped.
  login.insert("finger", QJsonArray{1});
  EXPECT_FALSE(LoginResult::fromJson(login));
  login.remove("finger");
  login.remove("secret");
  EXPECT_FALSE(LoginResult::fromJson(login));
}

TEST(RecordsTest, CatalogueReadsAndRefusesAsAWhole) {
  QJsonObject c{{"share_node", QJsonArray{node_json(1, "A"), node_json(2, "B")}}};
  auto cat = NodeCatalog::fromJson(c);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->quick_node, -1);
  EXPECT_TRUE(cat->special_node.empty());
  EXPECT_EQ(cat->share_node[0].feature, (QStringList{"a", "b"}));

  // Null must read like a missing special_node, while quick_node now replaces the default of -1.
  c.insert("special_node", QJsonValue::Null);
  c.insert("quick_node", 2);
  cat = NodeCatalog::fromJson(c);
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->quick_node, 2);

  QJsonObject bad_special = special_json();
  // One bad entry refuses the whole catalogue: the text "3" for remain in a single dedicated line
  // is enough.
  bad_special.insert("remain", "3");
  c.insert("special_node", QJsonArray{bad_special});
  EXPECT_FALSE(NodeCatalog::fromJson(c));

  QJsonObject bad_node = node_json(3, "A");
  bad_node.remove("bear");
  EXPECT_FALSE(NodeCatalog::fromJson(QJsonObject{{"share_node", QJsonArray{bad_node}}}));
  EXPECT_FALSE(NodeCatalog::fromJson(QJsonObject{{"share_node", QJsonObject{}}}));
  // quick_node may be missing, but when present it must be a number.
  EXPECT_FALSE(NodeCatalog::fromJson(
      QJsonObject{{"share_node", QJsonArray{}}, {"quick_node", "1"}}));
}

TEST(RecordsTest, SpecialLineWrittenFormFillsMissingTexts) {
  const auto s = SpecialLine::fromJson(special_json());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->addr, "");
  EXPECT_EQ(s->node_name, "");
  EXPECT_EQ(s->toJson(),
            R"({"id":7,"package_name":"Pkg","country":"jp","addr":"","settings":"{}",)"
            R"("bandwidth":10,"status":1,"remain":3,"node_name":""})");
  // Here 0 counts as a set value and is written between settings and bandwidth, whereas the
  // outbound text of a SelectedLine leaves a 0 out.
  SpecialLine limited = *s;
  limited.ratelimit = 0;
  EXPECT_TRUE(limited.toJson().contains(R"("settings":"{}","ratelimit":0,"bandwidth")"));
}

TEST(RecordsTest, OutboundTextOfEachLineKind) {
  NodeInfo n = *NodeInfo::fromJson(node_json(12, "A"));
  struct Case {
    std::optional<qint64> ratelimit;
    const char* tail;
  };
  // Unset and 0 give the same text without the key; 5 is written, and as the last key.
  const Case cases[] = {{std::nullopt, R"("contry":"jp"})"},
                        {0, R"("contry":"jp"})"},
                        {5, R"("contry":"jp","ratelimit":5})"}};
  for (const auto& c : cases) {
    n.ratelimit = c.ratelimit;
    const QByteArray text = SelectedLine::fromNodeInfo(n).toJson();
    EXPECT_EQ(text, QByteArray(R"({"id":12,"tag":"s_12","settings":"{}","type":"share","name":"Line",)") +
                        c.tail);
  }
  SpecialLine s = *SpecialLine::fromJson(special_json());
  // The user's own name must not become the name of the chosen line, which is taken from
  // package_name.
  s.node_name = "my own name";
  const SelectedLine sel = SelectedLine::fromSpecialLine(s);
  EXPECT_EQ(sel.tag, "p_7");
  EXPECT_EQ(sel.name, "Pkg");
  EXPECT_EQ(sel.type, "special");
}

TEST(RecordsTest, RouteParamRoundTripsAndRefusesBadInput) {
  const NodeInfo n = *NodeInfo::fromJson(node_json(12, "A"));
  const QString param = base64OfUtf8(n.toJson());
  const auto back = decodeParam(param);
  ASSERT_TRUE(back);
  EXPECT_EQ(NodeInfo::fromJson(*back), n);
  EXPECT_FALSE(decodeParam("%%%"));
  // Both of these are valid Base64, so a later step has to refuse them: the first holds bytes that
  // are not UTF-8, the second holds JSON that is a list and not an object.
  EXPECT_FALSE(decodeParam(QString::fromLatin1(QByteArray("\xff\xfe{}").toBase64())));
  EXPECT_FALSE(decodeParam(QString::fromLatin1(QByteArray("[1]").toBase64())));
  // Non-ASCII names survive the trip.
  NodeInfo cn = n;
  cn.node_name = QStringLiteral("东京");
  EXPECT_EQ(NodeInfo::fromJson(*decodeParam(base64OfUtf8(cn.toJson()))), cn);
}

}  // namespace
}  // namespace zorvik::app
