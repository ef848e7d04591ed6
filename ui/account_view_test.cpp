// The account and service pages headless against the fake service: the
// dialogs a reply raises, the deletion from its dialog, the store's cards
// and prompts, the coupon redemption and the work order thread.
#include "ui/app_view.hpp"

#include "ui/src/app_prefs.hpp"
#include "ui/src/test_support.hpp"
#include "ui/view_test_support.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQmlContext>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using fake::envelope;
using fake::ScriptedReply;
using testing::FakeEventChannel;
using testing::findObject;
using testing::ServiceContext;
using testing::waitUntil;
using testing::reply_of;

// Runs the page tree in a QQuickView over the fake service that ServiceContext brings. The members
// initialise in declaration order, so events exists before root takes its address, and they are
// destroyed in reverse, the view first and the models after it.
struct PageFixture : ServiceContext {
  explicit PageFixture(bool signedIn = true)
      : user(ctx), lines(ctx), root(ctx, user, lines, &events, "en"), shell(root, nullptr) {
    // The user is set before showAppRoot(), so the pages are built with the account already there;
    // with signedIn false they start without one.
    if (signedIn) user.setUser(*UserAccount::fromJson(fake::fixture_user()));
    root.setGlobalsReady();
    root.assetRoot = QStringLiteral(ZORVIK_APP_ASSETS);
    view.resize(960, 720);
    EXPECT_TRUE(showAppRoot(view, root, shell));
    view.show();
  }
  ~PageFixture() {
    // No caller may stay suspended on a host reply that never comes.
    waitUntil([&] { return bridge.settled(); }, 5000);
    // Dropping the source takes the page tree down, and the flush then runs the deletions it left
    // queued, while root and the models that the pages refer to are still alive.
    view.setSource(QUrl());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Polls until the object turns up, since pages and list rows may be created only as the event
  // loop runs. Null means that the limit passed.
  QObject* named(const QString& name) {
    QObject* found = nullptr;
    waitUntil([&] {
      found = findObject(view.rootObject(), name);
      return found != nullptr;
    }, 5000);
    return found;
  }
  QObject* stateOf(const QString& page, const char* property) {
    QObject* item = named(page);
    return item != nullptr ? item->property(property).value<QObject*>() : nullptr;
  }
  // With `within`, only the page is waited for; the dialog must be in it by then. The opened
  // property is polled as well, because a dialog that was just raised may still be on its way in.
  bool opened(const QString& name, const QString& within = {}) {
    QObject* d = within.isEmpty() ? named(name) : findObject(named(within), name);
    return d != nullptr && waitUntil([&] { return d->property("opened").toBool(); }, 5000);
  }
  // Emits the clicked signal directly, so neither position, visibility nor the enabled flag is
  // consulted. A failed ASSERT here returns from click() alone, and the calling test runs on.
  void click(const QString& name) {
    QObject* b = named(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QMetaObject::invokeMethod(b, "clicked");
  }
  FakeEventChannel events;
  UserModel user;
  LineListModel lines;
  AppRoot root;
  AppShell shell;
  QQuickView view;
};

TEST(AccountViewTest, LoginRefusalsOpenTheirDialogs) {
  struct Case {
    qint64 code;
    const char* title;
  };
  for (const auto& c : {Case{1018, "Device Limited"}, Case{1023, "Account Limited"}, Case{1027, "Use Limited"},
                        Case{1035, "Version Too Old"}}) {
    // A new fixture for each code, so no dialog or session carries over from the case before.
    PageFixture f(false);
    f.service.script("/api_v2/user_login", reply_of(envelope(c.code, "no")));
    f.root.router().push("/login");
    QObject* form = f.stateOf("signInPage", "form");
    ASSERT_NE(form, nullptr);
    form->setProperty("email", "user@host.com");
    form->setProperty("password", "abc123");
    f.click("submitButton");
    ASSERT_TRUE(f.opened("signInDialog", "signInPage")) << c.code;
    QObject* dialog = findObject(f.named("signInPage"), "signInDialog");
    EXPECT_EQ(dialog->property("title").toString(), c.title);
  }
}

TEST(AccountViewTest, FailedVisitorAccountEnablesTheHostDialogs) {
  PageFixture f(false);
  // Port 1 on the loopback address is not expected to answer, so requests to these hosts fail
  // without leaving the machine.
  f.ctx.globals.currentHost = "https://127.0.0.1:1";
  f.ctx.globals.resolveHost = "https://127.0.0.1:1";
  QObject* launch = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    launch = f.stateOf("launchPage", "launch");
    return launch != nullptr && launch->property("showLanding").toBool();
  }, 10000));
  auto* image = qobject_cast<QQuickItem*>(f.named("landingImage"));
  const auto tapImage = [&] {
    // A real mouse event at the image's centre, in scene coordinates, which match the view's own;
    // unlike click() it depends on what lies under the point.
    const QPointF centre = image->mapToScene(QPointF(image->width() / 2, image->height() / 2));
    QTest::mouseClick(&f.view, Qt::LeftButton, {}, centre.toPoint());
  };
  QObject* unreachable = f.named("unreachableDialog");
  tapImage();
  // That nothing opens cannot be polled for, so the loop gets a fixed time to raise the dialog
  // before the check.
  testing::spinFor(100);
  EXPECT_FALSE(unreachable->property("opened").toBool());
  QObject* pages = qvariant_cast<QObject*>(f.view.rootContext()->contextProperty("acct"));
  QMetaObject::invokeMethod(pages, "deviceAccount", Q_ARG(QObject*, launch));
  ASSERT_TRUE(waitUntil([&] { return launch->property("networkFailed").toBool(); }, 60000));
  EXPECT_EQ(f.root.notices().text(), "Network Error");
  f.root.notices().tap();
  tapImage();
  EXPECT_TRUE(f.opened("unreachableDialog"));
  QMetaObject::invokeMethod(unreachable, "clicked", Q_ARG(QString, "ok"));
  EXPECT_TRUE(f.opened("hostDialog"));
}

TEST(AccountViewTest, RestrictedDialogShowsTheContacts) {
  PageFixture f(false);
  f.root.router().push("/login");
  QObject* form = f.stateOf("signInPage", "form");
  form->setProperty("dialog", "restricted");
  ASSERT_TRUE(f.opened("signInDialog", "signInPage"));
  QObject* dialog = findObject(f.named("signInPage"), "signInDialog");
  const QString message = dialog->property("message").toString();
  EXPECT_TRUE(message.endsWith("\nEmail:" + f.root.settings().appInfo.sys.email + "\nTelegram:" +
                               f.root.settings().appInfo.sys.telegram))
      << message.toStdString();
  // "I Know" only closes it.
  QMetaObject::invokeMethod(dialog, "clicked", Q_ARG(QString, "ok"));
  EXPECT_TRUE(waitUntil([&] { return form->property("dialog").toString().isEmpty(); }, 5000));
}

TEST(AccountViewTest, DeletionFromTheDialogResetsToLogin) {
  PageFixture f;
  // Stored so that the last check has a token whose removal it can see.
  f.prefs.set_value(pref::token, "tok");
  f.root.router().go("/desktop_home");
  // With a second page pushed, a stack of exactly /login shows that both were replaced, not just
  // the top one.
  f.root.router().push("/coupon_page");
  f.root.requestAccountDeletion();
  ASSERT_TRUE(f.opened("deletionDialog"));
  f.click("dialogButton:delete");
  ASSERT_TRUE(waitUntil([&] { return f.root.router().stack() == QStringList{"/login"}; }, 10000));
  EXPECT_FALSE(f.named("deletionDialog")->property("opened").toBool());
  EXPECT_FALSE(readToken(f.ctx));
}

TEST(AccountViewTest, StoreShowsTheCatalogueAndPromptsForAnEmail) {
  PageFixture f;
  UserAccount a = *f.user.account();
  a.email.clear();
  f.user.setUser(a);
  f.root.router().go("/market");
  QObject* store = f.stateOf("marketPage", "store");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(waitUntil([&] { return store->property("loaded").toBool(); }, 10000));
  EXPECT_EQ(f.named("vipCards")->property("count").toInt(), 2);
  QMetaObject::invokeMethod(store, "buy", Q_ARG(QString, "vip"), Q_ARG(int, 0));
  ASSERT_TRUE(f.opened("bindEmailDialog"));
  f.click("dialogButton:bind");
  // Read without a wait: the click has to have changed the route by the time it returns.
  EXPECT_EQ(f.root.router().path(), "/user_bind_account");
}

TEST(AccountViewTest, CouponRedemptionFromTheLink) {
  PageFixture f;
  f.root.router().go("/coupon_page");
  QObject* link = f.named("convert:9");
  ASSERT_NE(link, nullptr);
  auto* item = qobject_cast<QQuickItem*>(link);
  // An object can be found before it is laid out, and a width of 0 would put the centre on its
  // edge.
  ASSERT_TRUE(waitUntil([&] { return item->isVisible() && item->width() > 0; }, 5000));
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&f.view, Qt::LeftButton, {}, centre.toPoint());
  ASSERT_TRUE(waitUntil([&] { return f.root.notices().text() == "Convert Success"; }, 10000));
  // Looked up again on each poll, so a row rebuilt after the redemption is not reached through the
  // old pointer.
  EXPECT_TRUE(waitUntil([&] { return !qobject_cast<QQuickItem*>(f.named("convert:9"))->isVisible(); }, 5000));
}

TEST(AccountViewTest, TicketThreadReplyAndClose) {
  PageFixture f;
  f.root.router().go("/work_order_list");
  ASSERT_NE(f.named("ticket:501"), nullptr);
  const QJsonObject order =
      fake::fixture_data("/api_v2/list_order", fake::fixture_user()).toArray()[0].toObject();
  // The page takes the whole order in its address, as compact JSON in base64.
  f.root.router().push(Router::locationWith(
      "/work_order_desc", {{"param", base64OfUtf8(QJsonDocument(order).toJson(QJsonDocument::Compact))}}));
  QObject* thread = f.named("thread");
  ASSERT_TRUE(waitUntil([&] { return thread->property("count").toInt() == 2; }, 10000));
  f.named("replyField")->setProperty("text", "more detail");
  // Checked on its own because click() would fire a disabled button too.
  EXPECT_TRUE(f.named("sendButton")->property("enabled").toBool());
  f.click("sendButton");
  ASSERT_TRUE(waitUntil([&] { return f.service.requests("/api_v2/order_message").size() == 1; }, 10000));
  f.click("closeOrderButton");
  ASSERT_TRUE(waitUntil([&] { return f.root.router().path() == "/work_order_list"; }, 10000));
  QObject* list = f.stateOf("ticketListPage", "list");
  ASSERT_NE(list, nullptr);
  const auto firstStatus = [&] {
    // An empty list yields an empty string through value(0), so polling may begin before the
    // orders arrive.
    return list->property("orders").toList().value(0).toMap().value("status").toString();
  };
  EXPECT_TRUE(waitUntil([&] { return firstStatus() == "Closed"; }, 5000)) << firstStatus().toStdString();
}

}  // namespace
}  // namespace zorvik::app
