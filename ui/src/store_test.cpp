// The store's figures, the catalogue, the checkout and the order watch on
// a clock the test moves.
#include "ui/src/store.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/app_prefs.hpp"
#include "ui/src/test_support.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::envelope;
using fake::ScriptedReply;
using testing::FakeEventChannel;
using testing::run;
using testing::ServiceContext;
using testing::waitUntil;
using testing::reply_of;
using testing::RecordingLauncher;

// A clock that moves only when the watch sleeps: every sleep records its
// length and moves the time on by it.
struct TestClock {
  // Microseconds, while sleep() is given milliseconds, hence the factor of 1000 when a sleep is
  // added: sleep(5000) moves this on by 5'000'000.
  qint64 now_us = 1'000'000'000;
  std::vector<int> sleeps;
  // Both functions capture `this`, so the TestClock must outlive the watch that uses them and must
  // not be moved meanwhile.
  WatchClock clock() {
    WatchClock c;
    c.now_us = [this] { return now_us; };
    c.sleep = [this](int ms, QObject*) -> Task<bool> {
      sleeps.push_back(ms);
      now_us += qint64(ms) * 1000;
      // Goes once through the event loop without real waiting, so that network replies and test
      // timers get their turn between two sleeps.
      co_await Delay{0};
      co_return true;
    };
    return c;
  }
};

// The order of the members matters: root is given ctx, user, lines and &events, so these stand
// before it and are destroyed after it. The drain comes last and so runs first on the way out,
// while root is still there.
struct StoreFixture : ServiceContext {
  StoreFixture() : user(ctx), lines(ctx), root(ctx, user, lines, &events, "en") {
    ctx.plugins.url_launcher = &launcher;
    user.setUser(*UserAccount::fromJson(fake::fixture_user()));
  }
  FakeEventChannel events;
  RecordingLauncher launcher;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  testing::ReplyDrain drain{bridge};
};

QByteArray orderStatus(const QString& oid, const QString& status) {
  return envelope(0, "ok", QJsonObject{{"id", oid}, {"status", status}});
}

// Traffic counts 1024 units to an M but 1000 M to a G, and cuts fractions off: 1023999 / 1024 is
// 999.99, shown as 999M, and one unit more gives 1G. Prices are in hundredths and keep at least
// one decimal, so 2500 becomes 25.0.
TEST(StoreTest, Figures) {
  EXPECT_EQ(formatTrafficAmount(102400), "100M");
  EXPECT_EQ(formatTrafficAmount(2048000), "2G");
  EXPECT_EQ(formatTrafficAmount(1023999), "999M");
  EXPECT_EQ(formatTrafficAmount(1024000), "1G");
  EXPECT_EQ(formatTrafficAmount(0), "0M");
  EXPECT_EQ(formatTrafficAmount(512000), "500M");
  EXPECT_EQ(decimalPrice(2500), "25.0");
  EXPECT_EQ(decimalPrice(1999), "19.99");
  EXPECT_EQ(decimalPrice(150), "1.5");
  EXPECT_EQ(decimalPrice(5), "0.05");
  // Pairs on both sides of each boundary: up to 32 is Month, 90 to 360 is Quarter, from 361 on is
  // Year. The gap from 33 to 89 belongs to no group and gives an empty name.
  for (const auto& [period, group] : {std::pair{32, "Month"}, std::pair{33, ""}, std::pair{89, ""},
                                      std::pair{90, "Quarter"}, std::pair{360, "Quarter"},
                                      std::pair{361, "Year"}}) {
    EXPECT_EQ(vipGroupOf(period), QString::fromLatin1(group)) << period;
  }
  // Codes match by exact case, so "US" is as unknown as "gb"; Britain is listed under "uk". The
  // word for an unknown country follows the language too.
  EXPECT_EQ(countryNameOf("us", "en"), "America");
  EXPECT_EQ(countryNameOf("tw", "zh"), "台湾省");
  EXPECT_EQ(countryNameOf("gb", "en"), "Unknown");
  EXPECT_EQ(countryNameOf("US", "zh"), "未知");
  EXPECT_EQ(countryNameOf("uk", "en"), "United Kingdom");
}

TEST(StoreTest, PaymentAddressesOnlyHttps) {
  // The checkout result carries its address in base64, so the helper encodes each plain address
  // before paymentUrlOf() sees it.
  const auto result = [](const QByteArray& url) {
    return CheckoutResult{QString::fromLatin1(url.toBase64()), "o", "stripe", ""};
  };
  EXPECT_TRUE(paymentUrlOf(result("https://pay.example.com/o/1?x=2")));
  EXPECT_FALSE(paymentUrlOf(result("http://pay.example.com/o/1")));
  EXPECT_FALSE(paymentUrlOf(result("file:///etc/passwd")));
  EXPECT_FALSE(paymentUrlOf(result("javascript:alert(1)")));
  // The right scheme alone is not enough: this address has an empty host.
  EXPECT_FALSE(paymentUrlOf(result("https:///nohost")));
  // Text with no base64 characters in it yields no address either.
  EXPECT_FALSE(paymentUrlOf(CheckoutResult{"%%%", "o", "stripe", ""}));
}

TEST(StoreTest, CatalogueReading) {
  const QJsonObject vip{{"id", 1}, {"package_name", "M"}, {"node_count", 1}, {"device_limit", 1},
                        {"period", 30}, {"flow", 1000}, {"price", 2500}, {"tag", "t"}};
  // The item has no "features" and special_info is null; both must come out as empty arrays, so
  // that readers of the catalogue need not tell the cases apart.
  auto read = readPackageCatalog(QJsonObject{{"vip_info", QJsonArray{vip}}, {"special_info", QJsonValue()}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->toObject()["vip_info"].toArray()[0].toObject()["features"], QJsonArray{});
  EXPECT_TRUE(read->toObject()["special_info"].toArray().isEmpty());
  // A required field that is absent, or null as with the tag below, makes the whole catalogue
  // unreadable; the item is not just skipped.
  QJsonObject broken = vip;
  broken.remove("node_count");
  EXPECT_FALSE(readPackageCatalog(QJsonObject{{"vip_info", QJsonArray{broken}}}));
  broken = vip;
  broken["tag"] = QJsonValue();
  EXPECT_FALSE(readPackageCatalog(QJsonObject{{"vip_info", QJsonArray{broken}}}));
}

// The first page is destroyed before the second is made, so the catalogue has to outlive its page.
// runFirstLoad() gives false both after a failure and when nothing had to be loaded; the request
// count at the end tells the two apart.
TEST(StoreTest, FirstLoadThenNoRequestOnReopen) {
  StoreFixture f;
  {
    StorePage page(f.root, nullptr);
    EXPECT_EQ(run(page.runFirstLoad()), std::optional<bool>(true));
    const QVariantMap c = page.catalog();
    EXPECT_EQ(c["groups"].toStringList(), (QStringList{"Month", "Year"}));
    const QVariantList vip = c["vip"].toList();
    ASSERT_EQ(vip.size(), 2);
    EXPECT_EQ(vip[0].toMap()["traffic"].toString(), "100G");
    EXPECT_EQ(vip[0].toMap()["priceText"].toString(), "19.99");
    // Flow prices drop an empty fraction: "9" here, where decimalPrice() would keep a ".0".
    EXPECT_EQ(c["flow"].toList()[0].toMap()["priceText"].toString(), "9");
  }
  StorePage again(f.root, nullptr);
  EXPECT_EQ(run(again.runFirstLoad()), std::optional<bool>(false));
  EXPECT_EQ(f.service.requests("/api_v2/package_list").size(), 1u);
}

// A failed load leaves the page unloaded, so the second run on the same page asks again and gets
// the second scripted reply. A non-zero code is shown with its number; code 0 with an item that
// lacks its fields shows "inner error".
TEST(StoreTest, FirstLoadFailures) {
  StoreFixture f;
  f.service.script("/api_v2/package_list", reply_of(envelope(1044, "x")));
  StorePage page(f.root, nullptr);
  EXPECT_EQ(run(page.runFirstLoad()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Error Code:1044");
  f.service.script("/api_v2/package_list",
                   reply_of(envelope(0, "ok", QJsonObject{{"flow_info", QJsonArray{QJsonObject{{"id", 1}}}}})));
  EXPECT_EQ(run(page.runFirstLoad()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "inner error");
  EXPECT_TRUE(f.root.notices().tapCloses());
  EXPECT_FALSE(page.loaded());
}

TEST(StoreTest, CardTapsCheckTheAccountFirst) {
  StoreFixture f;
  StorePage page(f.root, nullptr);
  ASSERT_EQ(run(page.runFirstLoad()), std::optional<bool>(true));
  // Works on a copy with neither time nor email, so each tap below shows which of the two checks
  // it meets first: flow stops at the expired time, vip at the missing email.
  UserAccount a = *f.user.account();
  a.email = "";
  a.time = 0;
  f.user.setUser(a);
  page.buy("flow", 0);
  EXPECT_EQ(page.dialog(), "vipExpired");
  page.buy("vip", 0);
  EXPECT_EQ(page.dialog(), "bindEmail");
  // The email is still empty afterwards; the stored preference is what lets the next tap through
  // to the months dialog.
  page.ignoreBindEmail();
  EXPECT_TRUE(f.ctx.prefs.getBool(pref::bind_email));
  // Above the upper limit: 9 comes out as 6. The 4 set later is within range and must reach the
  // request as the count.
  page.setMonthCount(9);
  page.buy("special", 0);
  EXPECT_EQ(page.dialog(), "months");
  EXPECT_EQ(page.monthCount(), 6);
  page.setMonthCount(4);
  page.confirmMonths();
  // confirmMonths() hands back no task to run, so the test waits for the request itself; reading
  // element 0 before it arrived would be out of range.
  ASSERT_TRUE(waitUntil([&] { return !f.service.requests("/api_v2/checkout").empty(); }, 10000));
  const QJsonObject body = f.service.requests("/api_v2/checkout")[0].body->toObject();
  EXPECT_EQ(body["platform"].toString(), "stripe");
  EXPECT_EQ(body["goods_info"].toObject()["count"].toInt(), 4);
  EXPECT_EQ(body["goods_info"].toObject()["gid"].toInt(), 31);
}

TEST(StoreTest, CheckoutOpensThePageAndWatchesTheOrder) {
  StoreFixture f;
  // "pending" does not end an order, so the watch is still on when the test checks it.
  f.service.set_default("/api_v2/order_info", reply_of(orderStatus("F1001", "pending")));
  StorePage page(f.root, nullptr);
  EXPECT_EQ(run(page.checkout(5, GoodsInfo{1, 1999, "VIP Month", 1, "vip_m"})), std::optional<bool>(true));
  ASSERT_EQ(f.launcher.opened.size(), 1);
  EXPECT_EQ(f.launcher.opened[0], "https://pay.fake.test/order/F1001");
  EXPECT_EQ(f.root.notices().text(), "Querying order");
  EXPECT_TRUE(f.root.payments().watching());
}

// Each case gets its own fixture, so no notice, opened address or watched order carries over. A
// reply with code 0 but no data counts as a refusal and shows that 0. The last reply is complete,
// but its address decodes to a file: URL, so it fails only at the address check.
TEST(StoreTest, CheckoutRefusals) {
  struct Case {
    const char* name;
    QByteArray reply;
    QString notice;
  };
  const QByteArray unsafe = QByteArray("file:///Applications/Calculator.app").toBase64();
  const Case cases[] = {
      {"refused", envelope(1050, "no"), "Error Code:1050"},
      {"no data", envelope(0, "ok"), "Error Code:0"},
      {"unsafe address", envelope(0, "ok", QJsonObject{{"param", QString::fromLatin1(unsafe)}, {"oid", "X"},
                                                        {"platform", "stripe"}}),
       "Inner Error"},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    f.service.script("/api_v2/checkout", reply_of(c.reply));
    StorePage page(f.root, nullptr);
    EXPECT_EQ(run(page.checkout(5, GoodsInfo{1, 1, "n", 1, "t"})), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(f.root.notices().text(), c.notice) << c.name;
    EXPECT_TRUE(f.launcher.opened.empty()) << c.name;
    EXPECT_FALSE(f.root.payments().watching()) << c.name;
  }
}

TEST(StoreTest, OrderWatchCadenceAndDeadline) {
  StoreFixture f;
  TestClock clock;
  f.service.set_default("/api_v2/order_info", reply_of(orderStatus("A", "open")));
  // The order is never paid here, so both callbacks can stay empty.
  PaymentWatchModel model(f.ctx, {}, {}, clock.clock());
  model.watch(1, "A");
  // The limit is real time; the 310 s that the watch sleeps pass on the test clock only.
  ASSERT_TRUE(waitUntil([&] { return !model.running(); }, 60000));
  EXPECT_FALSE(model.watching());
  // 5 s until 120 s have passed since the watch, then 10 s, until the
  // order is past its 300 s deadline.
  std::vector<int> expected(24, 5000);
  // 24 sleeps of 5 s reach 120 s, and 19 of 10 s go on to 310 s. At exactly 300 s the order is not
  // yet past its deadline, so one more sleep follows.
  expected.insert(expected.end(), 19, 10000);
  EXPECT_EQ(clock.sleeps, expected);
  // One less than the 43 sleeps: the watch sleeps before it queries, and after the last sleep the
  // order is dropped without a query.
  EXPECT_EQ(f.service.requests("/api_v2/order_info").size(), 42u);
}

TEST(StoreTest, OrderWatchEnds) {
  struct Case {
    const char* status;
    int paid;
  };
  for (const auto& c : {Case{"successed", 1}, Case{"failed", 0}, Case{"canceled", 0}, Case{"expired", 0}}) {
    StoreFixture f;
    TestClock clock;
    int callbacks = 0;
    int toasts = 0;
    // Three rounds: "Successed" differs in case and ends nothing, the error code 1001 does not end
    // the watch either, and the third reply brings the status under test. Only "successed" counts
    // as paid and calls both callbacks once; the other three end the watch silently.
    f.service.script("/api_v2/order_info", reply_of(orderStatus("A", "Successed")));
    f.service.script("/api_v2/order_info", reply_of(envelope(1001, "later")));
    f.service.set_default("/api_v2/order_info", reply_of(orderStatus("A", c.status)));
    PaymentWatchModel model(f.ctx, [&] { ++callbacks; }, [&] { ++toasts; }, clock.clock());
    model.watch(1, "A");
    ASSERT_TRUE(waitUntil([&] { return !model.running(); }, 60000)) << c.status;
    EXPECT_EQ(model.paidCount(), c.paid) << c.status;
    EXPECT_EQ(callbacks, c.paid) << c.status;
    EXPECT_EQ(toasts, c.paid) << c.status;
    EXPECT_EQ(clock.sleeps.size(), 3u) << c.status;  // the case difference keeps it open
  }
}

TEST(StoreTest, AtMostFiveOrdersAndRewatchMovesTheDeadline) {
  StoreFixture f;
  TestClock clock;
  // The loop sleeps before its first query: hold it there by pending sleeps.
  WatchClock held = clock.clock();
  held.sleep = [](int, QObject*) -> Task<bool> {
    co_await Delay{50};
    co_return true;
  };
  f.service.set_default("/api_v2/order_info", reply_of(orderStatus("x", "open")));
  PaymentWatchModel model(f.ctx, {}, {}, held);
  // No event loop runs between these calls, so all six are entered before the first query. The
  // sixth pushes out the oldest, O1, which is therefore never asked about.
  for (int i = 1; i <= 6; ++i) model.watch(1, QString("O%1").arg(i));
  auto orders = model.orders();
  ASSERT_EQ(orders.size(), 5u);
  EXPECT_EQ(orders.front().oid, "O2");
  EXPECT_EQ(orders.back().oid, "O6");
  clock.now_us += 60'000'000;
  // Watching a known order again adds no entry and keeps its place at index 1; only its deadline
  // moves, while O2 keeps the one from 60 s earlier.
  model.watch(1, "O3");
  orders = model.orders();
  EXPECT_EQ(orders.size(), 5u);
  EXPECT_EQ(orders[1].oid, "O3");
  EXPECT_EQ(orders[1].deadline_us, clock.now_us + PaymentWatchModel::order_life_us);
  EXPECT_EQ(orders[0].deadline_us, clock.now_us - 60'000'000 + PaymentWatchModel::order_life_us);
  ASSERT_TRUE(waitUntil([&] { return f.service.requests("/api_v2/order_info").size() >= 5; }, 10000));
  for (const auto& r : f.service.requests("/api_v2/order_info")) {
    EXPECT_NE(r.body->toObject()["oid"].toString(), "O1");
    EXPECT_TRUE(r.body->toObject()["platform_order"].isNull());
  }
  // These orders are still open and within their time, so the loop ends only once they are all
  // taken out.
  for (int i = 2; i <= 6; ++i) model.unwatch(QString("O%1").arg(i));
  ASSERT_TRUE(waitUntil([&] { return !model.running(); }, 10000));
}

TEST(StoreTest, QueryingOverlayStaysWhileAnOrderIsWatched) {
  StoreFixture f;
  f.service.set_default("/api_v2/order_info", reply_of(orderStatus("x", "open")));
  StorePage page(f.root, nullptr);
  f.service.script("/api_v2/checkout", reply_of(envelope(0, "ok", QJsonObject{
      {"param", QString::fromLatin1(QByteArray("https://p.example/1").toBase64())}, {"oid", "A"}, {"platform", "stripe"}})));
  // An unfamiliar platform name and a null referer do not make the reply invalid.
  f.service.script("/api_v2/checkout", reply_of(envelope(0, "ok", QJsonObject{
      {"param", QString::fromLatin1(QByteArray("https://p.example/2").toBase64())}, {"oid", "B"}, {"platform", "x"},
      {"referer", QJsonValue()}})));
  ASSERT_EQ(run(page.checkout(5, GoodsInfo{})), std::optional<bool>(true));
  ASSERT_EQ(run(page.checkout(5, GoodsInfo{})), std::optional<bool>(true));
  EXPECT_EQ(f.launcher.opened.size(), 2);
  // B is still watched, so the notice must stay; it goes with the last order.
  f.root.payments().unwatch("A");
  EXPECT_EQ(f.root.notices().text(), "Querying order");
  f.root.payments().unwatch("B");
  EXPECT_EQ(f.root.notices().kind(), "");
}

}  // namespace
}  // namespace zorvik::app
