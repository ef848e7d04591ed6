// Dedicated lines, work orders, the user centre lists and the agent page
// against the fake service.
#include "ui/src/service_pages.hpp"

#include "tools/fake-service/fake_service.hpp"
#include "ui/src/test_support.hpp"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::envelope;
using fake::ScriptedReply;
using testing::FakeEventChannel;
using testing::run;
using testing::ServiceContext;
using testing::reply_of;
using testing::RecordingLauncher;

// Members are built in declaration order after the ServiceContext base, so events, user and lines
// already exist when root takes references to them. Moving root above them would hand it objects
// that are not built yet. drain comes last and is therefore destroyed first.
struct PagesFixture : ServiceContext {
  PagesFixture() : user(ctx), lines(ctx), root(ctx, user, lines, &events, "en") {
    // Pages opened by a checkout are only recorded here, which lets the renewal test count them.
    ctx.plugins.url_launcher = &launcher;
    // The account and the line catalog are seeded directly, so no test has to sign in or fetch
    // lines first.
    user.setUser(*UserAccount::fromJson(fake::fixture_user()));
    lines.setCatalog(*NodeCatalog::fromJson(fake::fixture_line_catalog("{}")));
  }
  FakeEventChannel events;
  RecordingLauncher launcher;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  testing::ReplyDrain drain{bridge};
};

// Only the status varies, because a detail page reads its closed state from the record it is built
// with.
QJsonObject workOrder(const QString& status) {
  return QJsonObject{{"id", 501}, {"created_at", "2024-03-07T09:05:02Z"}, {"title", "Recharge issue"},
                     {"form_data", "Paid twice."}, {"status", status}};
}

TEST(ServicePagesTest, DateTexts) {
  // The expected texts carry the hour of the UTC stamp, so the zone is pinned before the first
  // conversion. The variable stays set for the rest of the process.
  qputenv("TZ", "UTC");
  // Nothing is padded and the year is left out: 09:05:02 on 03-07 becomes 3/7 9:5:2.
  EXPECT_EQ(ticketTimeText("2024-03-07T09:05:02Z"), "3/7 9:5:2");
  // Text that does not parse as a date comes back unchanged, so a card still shows something.
  EXPECT_EQ(ticketTimeText("yesterday"), "yesterday");
  EXPECT_EQ(paddedDateText("2024-03-07T09:05:02Z"), "2024-03-07");
  EXPECT_EQ(shortDateText("2024-03-07T09:05:02Z"), "2024-3-7");
  // Case does not matter, and the automatic form counts as closed as well.
  for (const auto& [status, closed] : {std::pair{"CLOSED", true}, std::pair{"closed", true},
                                       std::pair{"Auto-Closed", true}, std::pair{"Waiting", false}}) {
    EXPECT_EQ(isTicketClosed(status), closed) << status;
  }
}

TEST(ServicePagesTest, DedicatedLineCardsRenameAndRenew) {
  PagesFixture f;
  SpecialLinesPage page(f.root, nullptr);
  QVariantMap card = page.lines()[0].toMap();
  EXPECT_EQ(card["bandwidthText"].toString(), "200M");
  EXPECT_TRUE(card["renewable"].toBool());
  // An empty remark is refused without a request.
  EXPECT_FALSE(page.submitRemark(7));
  EXPECT_EQ(f.root.notices().text(), "Input Null");
  // The remark is cut to 12 characters: the 14 letters up to n end at l.
  page.setRemark("abcdefghijklmn");
  EXPECT_EQ(page.remark(), "abcdefghijkl");
  // The first card is the line with id 7, so the accepted name has to show there.
  EXPECT_EQ(run(page.rename(7, page.remark())), std::optional<bool>(true));
  EXPECT_EQ(page.lines()[0].toMap()["node_name"].toString(), "abcdefghijkl");
  EXPECT_EQ(f.root.notices().text(), "Submit Success");
  const QJsonObject body = f.service.requests("/api_v2/update_special_name")[0].body->toObject();
  EXPECT_EQ(body["special_id"].toInt(), 7);
  // A scripted reply answers one request. Later requests to the same path get the default reply
  // again.
  f.service.script("/api_v2/update_special_name", reply_of(envelope(1001, "no")));
  EXPECT_EQ(run(page.rename(7, "x")), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Inner Error");
  // A refused rename leaves the card with the last accepted name, not the "x" that was just sent.
  EXPECT_EQ(page.lines()[0].toMap()["node_name"].toString(), "abcdefghijkl");

  // The order stays "open" for every query, so it never turns paid while this test looks at the
  // notice.
  f.service.set_default("/api_v2/order_info", reply_of(envelope(0, "ok", QJsonObject{{"id", "F1001"},
                                                                                     {"status", "open"}})));
  // The 9 does not survive: once the renewal is open the month count reads 6.
  page.setMonthCount(9);
  page.openRenewal();
  EXPECT_EQ(page.monthCount(), 6);
  // The second argument is sent as the month and the third as node_id, which the request body
  // below confirms.
  EXPECT_EQ(run(page.renewCheckout(5, 6, 7)), std::optional<bool>(true));
  const QJsonObject renew = f.service.requests("/api_v2/speical_node_renew")[0].body->toObject();
  EXPECT_EQ(renew["month"].toInt(), 6);
  EXPECT_EQ(renew["node_id"].toInt(), 7);
  EXPECT_EQ(renew["platform"].toString(), "stripe");
  EXPECT_EQ(f.launcher.opened.size(), 1);
  EXPECT_EQ(f.root.notices().text(), "Querying order");
  // The open order would otherwise still be watched when the fixture goes away.
  f.root.payments().unwatch("F1001");
}

TEST(ServicePagesTest, RenewalPaidReloadsTheLines) {
  PagesFixture f;
  // QJsonObject and QJsonArray hand out copies, so the changed line is put back into the array and
  // the array back into the catalog. Without both steps the new value would be lost.
  QJsonObject catalog = fake::fixture_line_catalog("{}");
  QJsonArray special = catalog["special_node"].toArray();
  QJsonObject line = special[0].toObject();
  line["remain"] = 200;
  special[0] = line;
  catalog["special_node"] = special;
  // Only the service gets the changed catalog. The model still holds the one from the fixture, so
  // a remain of 200 can appear only after a reload.
  f.service.set_line_catalog(catalog);
  SpecialLinesPage page(f.root, nullptr);
  EXPECT_EQ(run(page.renewCheckout(5, 1, 7)), std::optional<bool>(true));
  // The reload follows the checkout's own return, so the test has to wait for it, with a wide
  // limit.
  ASSERT_TRUE(testing::waitUntil([&] { return page.lines()[0].toMap()["remain"].toInt() == 200; }, 30000));
  // The fixture's line is renewable, as the test above shows; with 200 remaining it no longer is.
  EXPECT_FALSE(page.lines()[0].toMap()["renewable"].toBool());
  EXPECT_EQ(f.root.payments().paidCount(), 1);
}

TEST(ServicePagesTest, TicketFormEnablesAfterQuestionAndDescription) {
  PagesFixture f;
  f.root.router().go("/work_order_create");
  TicketCreatePage form(f.root, nullptr);
  // The order of these calls matters. A description typed before the question is chosen does not
  // enable the button; the next edit after the question does.
  form.setDescription("typed first");
  form.setQuestion("Recharge issue");
  EXPECT_FALSE(form.submitEnabled());
  form.setDescription("typed again");
  EXPECT_TRUE(form.submitEnabled());
  form.setDescription("");
  // Once enabled, the button stays enabled even when the description is cleared.
  EXPECT_TRUE(form.submitEnabled());
  // 700 characters go in and 600 are kept.
  form.setDescription(QString(700, 'x'));
  EXPECT_EQ(form.description().size(), 600);
  EXPECT_EQ(run(form.run()), std::optional<bool>(true));
  EXPECT_TRUE(form.createdDialog());
  // The form's fields are nested under "work_order", not placed at the top of the body.
  const QJsonObject sent = f.service.requests("/api_v2/create_ticket")[0].body->toObject()["work_order"].toObject();
  EXPECT_EQ(sent["title"].toString(), "Recharge issue");
  EXPECT_EQ(sent["photo"].toString(), "");
  form.acknowledge();
  // Acknowledging leaves the list as the sole stack entry, so going back cannot return to the
  // filled form.
  EXPECT_EQ(f.root.router().stack(), QStringList{"/work_order_list"});
  // The notice carries the reply code but not the service's message "x".
  f.service.script("/api_v2/create_ticket", reply_of(envelope(1040, "x")));
  EXPECT_EQ(run(form.run()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Submit Work Order Failed,Error Code:1040");
}

TEST(ServicePagesTest, TicketListAndClosingFromTheThread) {
  PagesFixture f;
  TicketListPage list(f.root, nullptr);
  EXPECT_EQ(run(list.load(false)), std::optional<bool>(true));
  ASSERT_EQ(list.orders().size(), 2);
  f.root.router().go("/work_order_list");
  // The record travels to the detail page encoded in the "param" query value, so the test decodes
  // it the way a route handler would have to.
  list.open(0);
  EXPECT_EQ(f.root.router().path(), "/work_order_desc");
  const auto doc = decodeParam(f.root.router().query()["param"].toString());
  // Both steps can yield nothing, and the detail page below dereferences their results.
  ASSERT_TRUE(doc && readWorkOrder(*doc));

  TicketDetailPage detail(f.root, *readWorkOrder(*doc), nullptr);
  // The list learns of the closing through this signal alone; the test makes the connection itself
  // and never reloads the list.
  QObject::connect(&detail, &TicketDetailPage::closedWith, &list, &TicketListPage::applyResult);
  EXPECT_EQ(run(detail.loadDetail()), std::optional<bool>(true));
  EXPECT_EQ(detail.thread().size(), 2);
  EXPECT_TRUE(detail.thread()[0].toMap()["own"].toBool());
  EXPECT_FALSE(detail.sendEnabled());
  detail.setReply("thanks");
  // Sending depends on the reply text: disabled while it is empty, enabled by "thanks", disabled
  // again once a sent reply has cleared it.
  EXPECT_TRUE(detail.sendEnabled());
  EXPECT_EQ(run(detail.sendReply()), std::optional<bool>(true));
  EXPECT_EQ(detail.reply(), "");
  EXPECT_FALSE(detail.sendEnabled());
  // A reply puts the order in "Waiting", both in the request and in the page's own record.
  EXPECT_EQ(detail.order()["status"].toString(), "Waiting");
  const QJsonObject reply = f.service.requests("/api_v2/update_order")[0].body->toObject()["update_work"].toObject();
  EXPECT_EQ(reply["form_data"].toString(), "thanks");
  EXPECT_EQ(reply["status"].toString(), "Waiting");
  // The single request is the one from loadDetail; sending a reply does not fetch the thread
  // again.
  EXPECT_EQ(f.service.requests("/api_v2/order_message").size(), 1u);

  EXPECT_EQ(run(detail.closeOrder()), std::optional<bool>(true));
  EXPECT_TRUE(detail.closed());
  EXPECT_EQ(f.root.router().path(), "/work_order_list");
  // The first entry changed through applyResult, since the list was loaded just once.
  EXPECT_EQ(list.orders()[0].toMap()["status"].toString(), "Closed");
  // Replying and closing use the same endpoint, so the closing is the second request, with "Close"
  // as its message text.
  const QJsonObject close = f.service.requests("/api_v2/update_order")[1].body->toObject()["update_work"].toObject();
  EXPECT_EQ(close["form_data"].toString(), "Close");
}

TEST(ServicePagesTest, TicketListReplies) {
  PagesFixture f;
  TicketListPage list(f.root, nullptr);
  f.service.script("/api_v2/list_order", reply_of(envelope(0, "ok", QJsonArray{})));
  EXPECT_EQ(run(list.load(false)), std::optional<bool>(true));
  EXPECT_EQ(f.root.notices().text(), "No Record");
  f.service.script("/api_v2/list_order", reply_of(envelope(1003, "denied")));
  EXPECT_EQ(run(list.load(false)), std::optional<bool>(false));
  // The closing "] " belongs to the text, which is built around the code 1003 and the message
  // "denied".
  EXPECT_EQ(f.root.notices().text(), "error[1003] : denied] ");
  // No scripted reply is left, so the service's default list answers and fills the page.
  EXPECT_EQ(run(list.load(true)), std::optional<bool>(true));
  f.service.script("/api_v2/list_order", reply_of(envelope(0, "ok", QJsonArray{})));
  EXPECT_EQ(run(list.load(true)), std::optional<bool>(true));
  // An empty list in a successful reload replaces the orders shown before.
  EXPECT_TRUE(list.orders().isEmpty());
}

TEST(ServicePagesTest, ClosedOrderAndThreadReloadKeepsMessages) {
  PagesFixture f;
  TicketDetailPage detail(f.root, workOrder("Waiting"), nullptr);
  ASSERT_EQ(run(detail.loadDetail()), std::optional<bool>(true));
  f.service.script("/api_v2/order_message", reply_of(envelope(0, "ok", QJsonArray{})));
  // An empty thread counts as success but does not wipe the two messages already loaded.
  EXPECT_EQ(run(detail.reloadThread()), std::optional<bool>(true));
  EXPECT_EQ(detail.thread().size(), 2);
  f.service.script("/api_v2/update_order", reply_of(envelope(1002, "x")));
  EXPECT_EQ(run(detail.closeOrder()), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Error Code:1002");
  // A refused closing leaves the order open, so it can be tried again.
  EXPECT_FALSE(detail.closed());
  // No request is needed here: the status in the record decides at construction.
  TicketDetailPage closed(f.root, workOrder("Auto-Closed"), nullptr);
  EXPECT_TRUE(closed.closed());
}

TEST(ServicePagesTest, CouponsOrderLabelsAndRedemption) {
  PagesFixture f;
  // The flow values sit around the unit change: 1023999 is one short of 1024000 and shows as 999M,
  // while 10240000 is ten times 1024000 and shows as 10G.
  const QJsonArray coupons{
      QJsonObject{{"id", 1}, {"name", "A"}, {"flow", 1023999}, {"money", 0}, {"status", "close"}, {"time", 0},
                  {"validity", "bad"}},
      QJsonObject{{"id", 2}, {"name", "B"}, {"flow", 10240000}, {"money", 0}, {"status", "OPEN"}, {"time", 30},
                  {"validity", "2027-01-31T00:00:00"}},
      QJsonObject{{"id", 3}, {"name", "C"}, {"flow", 500}, {"money", 150}, {"status", "opened"}, {"time", 0},
                  {"validity", "2027-01-31T00:00:00"}},
      QJsonObject{{"id", 4}, {"name", "D"}, {"flow", 0}, {"money", 100}, {"status", "over"}, {"time", 0},
                  {"validity", "2027-01-31T00:00:00"}}};
  f.service.script("/api_v2/coupons_list", reply_of(envelope(0, "ok", coupons)));
  CentreListPage page(f.root, "coupons", nullptr);
  ASSERT_EQ(run(page.load(false)), std::optional<bool>(true));
  const QVariantList items = page.items();
  ASSERT_EQ(items.size(), 4);
  // "opened" moves to the front; "OPEN" does not, though it counts as open.
  EXPECT_EQ(items[0].toMap()["name"].toString(), "C");
  // Amounts are in hundredths, so 150 gives 1.5, and the leading space is part of the text.
  EXPECT_EQ(items[0].toMap()["moneyText"].toString(), " 1.5");
  // Behind C the others keep the order they arrived in: A, B, D.
  EXPECT_EQ(items[1].toMap()["label"].toString(), "Used");
  EXPECT_EQ(items[1].toMap()["trafficText"].toString(), "999M");
  // A has a date that does not parse and a time of 0, and shows no expiry. B has a time of 30 and
  // a valid date, shown without padding.
  EXPECT_EQ(items[1].toMap()["expiry"].toString(), "");
  EXPECT_EQ(items[2].toMap()["label"].toString(), "Pending");
  EXPECT_TRUE(items[2].toMap()["open"].toBool());
  EXPECT_EQ(items[2].toMap()["trafficText"].toString(), "10G");
  EXPECT_EQ(items[2].toMap()["expiry"].toString(), "2027-1-31");
  EXPECT_EQ(items[3].toMap()["label"].toString(), "invalid");
  EXPECT_EQ(items[3].toMap()["moneyText"].toString(), " 1.0");

  f.service.script("/api_v2/coupons", reply_of(envelope(1026, "expired")));
  // Coupon B has id 2 and also sits at index 2. The refusal must leave it open for the second try.
  EXPECT_EQ(run(page.redeemCoupon(2)), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "invalid");
  EXPECT_TRUE(page.items()[2].toMap()["open"].toBool());
  // The scripted refusal is used up, so this call gets the default success and the item changes to
  // "Used" in place.
  EXPECT_EQ(run(page.redeemCoupon(2)), std::optional<bool>(true));
  EXPECT_EQ(f.root.notices().text(), "Convert Success");
  EXPECT_EQ(page.items()[2].toMap()["label"].toString(), "Used");
  EXPECT_FALSE(page.items()[2].toMap()["open"].toBool());
  // Index 1 is the accepted request; index 0 was the refused one.
  const QJsonObject body = f.service.requests("/api_v2/coupons")[1].body->toObject();
  EXPECT_EQ(body.value("id").toInt(), 2);
  EXPECT_EQ(f.service.requests("/api_v2/coupons")[1].method, "PUT");
}

TEST(ServicePagesTest, RecordsAndAnnouncements) {
  PagesFixture f;
  f.service.script("/api_v2/order_list", reply_of(envelope(0, "ok", QJsonArray{
      QJsonObject{{"id", 56}, {"uid", 1234}, {"created_at", "2024-03-07T09:05:02Z"}, {"money", 1999},
                  {"package_name", "VIP"}, {"status", "paid"}},
      QJsonObject{{"id", 57}, {"uid", 1234}, {"created_at", "x"}, {"money", 50}, {"package_name", "F"},
                  {"status", "paid"}}})));
  CentreListPage records(f.root, "records", nullptr);
  ASSERT_EQ(run(records.load(false)), std::optional<bool>(true));
  // The price is cut to whole units: 1999 gives 19.00 and 50 gives 0.00.
  EXPECT_EQ(records.items()[0].toMap()["priceText"].toString(), "19.00");
  // The number is the uid followed by the order id, joined as text: 1234 and 56.
  EXPECT_EQ(records.items()[0].toMap()["number"].toString(), "123456");
  EXPECT_EQ(records.items()[1].toMap()["priceText"].toString(), "0.00");
  EXPECT_EQ(records.items()[1].toMap()["dateText"].toString(), "x");
  f.service.script("/api_v2/order_list", reply_of(envelope(1009, "x")));
  EXPECT_EQ(run(records.load(true)), std::optional<bool>(false));
  EXPECT_EQ(f.root.notices().text(), "Error Code :1009");
  // A failed reload keeps the records already shown.
  EXPECT_EQ(records.items().size(), 2);

  CentreListPage news(f.root, "announcements", nullptr);
  EXPECT_EQ(run(news.load(false)), std::optional<bool>(true));
  ASSERT_EQ(news.items().size(), 1);
  EXPECT_EQ(news.items()[0].toMap()["dateText"].toString(), "2026-12-10");
  // The list has a single item, so 1 is not its index; expanded() holds the value passed in.
  news.toggle(1);
  EXPECT_EQ(news.expanded(), QVariantList{1});
  f.service.script("/api_v2/announcements", reply_of(envelope(0, "ok", QJsonArray{})));
  EXPECT_EQ(run(news.load(false)), std::optional<bool>(true));
  // An empty successful reply clears the page, unlike the failed reload above.
  EXPECT_TRUE(news.items().isEmpty());
  EXPECT_EQ(f.root.notices().text(), "No Announcements");
}

TEST(ServicePagesTest, AgentDetail) {
  PagesFixture f;
  AgentPage page(f.root, nullptr);
  EXPECT_EQ(run(page.load()), std::optional<bool>(true));
  EXPECT_EQ(page.detail()["over_view"].toMap()["slave_count"].toInt(), 12);
  // A successful load leaves no notice behind.
  EXPECT_EQ(f.root.notices().kind(), "");
  QJsonObject broken = fake::fixture_data("/api_v2/agent_detail", fake::fixture_user()).toObject();
  // One missing section is enough to refuse the whole record.
  broken.remove("month");
  EXPECT_FALSE(readAgentDetail(broken));
  // The record is taken afresh, because the first copy would already be refused for its missing
  // "month".
  broken = fake::fixture_data("/api_v2/agent_detail", fake::fixture_user()).toObject();
  // A report entry that has only an id makes the whole record unreadable too.
  broken["reports"] = QJsonArray{QJsonObject{{"id", 1}}};
  EXPECT_FALSE(readAgentDetail(broken));
}

}  // namespace
}  // namespace zorvik::app
