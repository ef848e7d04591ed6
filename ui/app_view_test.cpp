// App's pages headless: the routed frame with its side menu or drawer, the
// menu entries by account, the Me card's figures and the placeholder pages.
#include "ui/app_view.hpp"

#include "ui/view_test_support.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QTest>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

using testing::account;
using testing::findItem;
using testing::ViewFixture;


TEST(AppViewTest, MenuBesideThePageOnlyAbove640) {
  // The two widths sit on either side of the limit: 640 still gets the menu button, 641 is the
  // first width with the permanent menu.
  for (const auto& [width, permanent] : {std::pair{640, false}, std::pair{641, true}}) {
    ViewFixture f(width);
    f.root.router().go("/market");
    ASSERT_NE(f.find("storeState"), nullptr);
    EXPECT_EQ(f.find("permanentMenu")->property("active").toBool(), permanent) << width;
    EXPECT_EQ(f.shown("menuButton"), !permanent) << width;
  }
}

TEST(AppViewTest, UnknownLocationShowsTheErrorPage) {
  ViewFixture f(960);
  f.root.router().go("/zorvik?type=xyz");
  EXPECT_EQ(f.text("pageTitle"), "Inner Error");
}

// The page items of the stack: a push makes only the new page, a pop
// destroys only the popped one, and the page below keeps what it held.
TEST(AppViewTest, PageBelowKeepsItsItemAcrossPushAndPop) {
  ViewFixture f(960);
  f.root.router().go("/settings");
  QObject* pages = testing::findObject(f.view.rootObject(), "pageStack");
  ASSERT_NE(pages, nullptr);
  // The stack is reached by method name, as it is known here only as a QObject. The result is null
  // both when there is no loader at the index and when the loader has not made its page yet, so
  // callers can wait on it.
  const auto pageAt = [&](int index) {
    QQuickItem* loader = nullptr;
    QMetaObject::invokeMethod(pages, "itemAt", Q_RETURN_ARG(QQuickItem*, loader), Q_ARG(int, index));
    return loader != nullptr ? loader->property("item").value<QQuickItem*>() : nullptr;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return pageAt(0) != nullptr; }, 5000));
  QQuickItem* settings = pageAt(0);
  // This name serves as a mark on this one object: a page built anew would come without it.
  settings->setProperty("typedByTest", "kept");
  auto* input = qobject_cast<QQuickItem*>(testing::findObject(settings, "ruleInput"));
  ASSERT_NE(input, nullptr);
  // A second witness inside the page: the text a user typed has to survive as well.
  input->setProperty("text", "typed.example.com");

  f.root.router().push("/about_us_page");
  ASSERT_TRUE(testing::waitUntil([&] { return pageAt(1) != nullptr; }, 5000));
  EXPECT_EQ(pages->property("count").toInt(), 2);
  // The same pointer means the lower page was neither destroyed nor rebuilt by the push.
  EXPECT_EQ(pageAt(0), settings);
  EXPECT_FALSE(settings->isVisible());

  f.root.router().pop();
  EXPECT_EQ(pages->property("count").toInt(), 1);
  // An assertion that ends the test, because the lines below dereference the old pointer, which is
  // valid only if the page was kept.
  ASSERT_EQ(pageAt(0), settings);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->property("typedByTest").toString(), "kept");
  EXPECT_EQ(input->property("text").toString(), "typed.example.com");
}

TEST(AppViewTest, MenuEntriesFollowTheAccount) {
  struct Case {
    const char* name;
    UserAccount account;
    std::vector<QString> present;
    std::vector<QString> absent;
  };
  // The rows differ in both role and e-mail. The entries that must be there in the second row are
  // exactly those that must not be there in the first.
  const Case cases[] = {
      {"role 4 with e-mail", account(4, "e@x.y", 0, 0, 1), {"entry:/404", "entry:/user_change_email"},
       {"entry:/user_bind_account", "entry:/my_special_line"}},
      {"role 2 without e-mail", account(2, "", 0, 0, 1),
       {"entry:/my_special_line", "entry:/user_bind_account"}, {"entry:/404"}},
  };
  for (const auto& c : cases) {
    ViewFixture f(960, c.account);
    // The account group shows its entries when a page of it is current.
    f.root.router().go("/user_change_pw");
    ASSERT_NE(f.find("entry:/user_change_pw"), nullptr) << c.name;
    for (const auto& n : c.present) EXPECT_NE(f.find(n), nullptr) << c.name << " " << n.toStdString();
    for (const auto& n : c.absent) {
      EXPECT_EQ(findItem(f.view.rootObject(), n), nullptr) << c.name << " " << n.toStdString();
    }
  }
}

TEST(AppViewTest, CurrentRouteMarksItsEntryAndOpensItsGroup) {
  ViewFixture f(960);
  f.root.router().go("/coupon_page");
  ASSERT_NE(f.find("entry:/coupon_page"), nullptr);
  EXPECT_TRUE(f.find("entry:/coupon_page")->property("selected").toBool());
  EXPECT_FALSE(f.find("entry:/home")->property("selected").toBool());
  f.root.router().go("/work_order_list");
  EXPECT_TRUE(f.find("entry:/work_order_list")->property("selected").toBool());
  // Entries of a group that is no longer current are gone from the item tree, not merely hidden.
  EXPECT_EQ(findItem(f.view.rootObject(), "entry:/coupon_page"), nullptr);
}

TEST(AppViewTest, MeCardAndSideCardFigures) {
  struct Case {
    const char* name;
    UserAccount account;
    const char* remain;  // the Me card's remain line, markup removed
    const char* side;    // the side card's remain line
    // Whether the Me card shows its e-mail line; the account named "x" below gets none.
    bool email_line;
    const char* vip_side;
  };
  // The figures fit 1024000K to one G, so 2048000K reads 2G. For 1000K the Me card says 1M while
  // the side card says 0G, and for 400K the Me card drops the bracket altogether. A negative
  // number of days, here -3, reads as expired.
  const Case cases[] = {
      {"2G", account(3, "e@x.y", 2048000, 0, 30), "Remain 2048000K - (2G)", "Remain :2048000K (2G)", true,
       "vip still has:30 days to expire"},
      {"1M", account(3, "e@x.y", 1000, 0, -3), "Remain 1000K - (1M)", "Remain :1000K (0G)", true,
       "Your Vip has expired"},
      {"no figure", account(3, "x", 400, 0, 5), "Remain 400K", "Remain :400K (0G)", false,
       "vip still has:5 days to expire"},
  };
  for (const auto& c : cases) {
    ViewFixture f(960, c.account);
    f.root.router().go("/phone_home");
    // The Me card is on the second tab, so that tab is chosen before its texts are read.
    f.find("homeTabs")->setProperty("currentIndex", 1);
    QString remain = f.text("meRemain");
    // Takes out the rich text tags, so the comparison covers the words and not the colours.
    remain.remove(QRegularExpression("<[^>]*>"));
    EXPECT_EQ(remain, c.remain) << c.name;
    EXPECT_EQ(f.text("sideCardRemain"), c.side) << c.name;
    EXPECT_EQ(f.shown("meEmail"), c.email_line) << c.name;
    QString vip = f.text("sideCardVip");
    vip.remove(QRegularExpression("<[^>]*>"));
    EXPECT_EQ(vip, c.vip_side) << c.name;
  }
}

TEST(AppViewTest, MeCardNameAndSideCardName) {
  UserAccount a = account(3, "z", 0, 0, 1);
  ViewFixture f(960, a);
  f.root.router().go("/phone_home");
  EXPECT_EQ(f.text("meName"), "z");
  EXPECT_EQ(f.text("sideCardName"), "z");
  EXPECT_FALSE(f.shown("meEmail"));
}

TEST(AppViewTest, ChineseTextsAndProductName) {
  // Installed before the fixture, so the view's texts are translated when they are first made.
  ASSERT_TRUE(installTranslations("zh"));
  {
    // The inner scope destroys this view before the language is switched back.
    ViewFixture f(960);
    f.root.router().go("/zorvik?type=xyz");
    EXPECT_EQ(f.text("pageTitle"), QStringLiteral("内部异常"));
    // The fixture's root is English: the product name follows the root's language.
    f.root.router().go("/invite_friend_page");
    EXPECT_EQ(f.text("productName"), "zorvik");
  }
  // Also puts the process-wide translator and locale back for the tests that run after this one.
  EXPECT_TRUE(installTranslations("en"));
  ViewFixture f(960);
  f.root.router().go("/zorvik?type=xyz");
  EXPECT_EQ(f.text("pageTitle"), "Inner Error");
}

TEST(AppViewTest, CopyButtonPutsTheValueOnTheClipboard) {
  ViewFixture f(960);
  QQmlComponent component(f.view.engine());
  component.setData("import Zorvik.App\nCopyableText { text: \"ABC123\"; value: \"ABC123-full\" }",
                    QUrl("qrc:/Zorvik/App/qml/CopyTest.qml"));
  // Declared after the fixture and so destroyed first, while the view and its engine still exist.
  std::unique_ptr<QObject> created(component.create(f.view.rootContext()));
  auto* copyable = qobject_cast<QQuickItem*>(created.get());
  ASSERT_NE(copyable, nullptr) << component.errorString().toStdString();
  // Without a visual parent the item would not be part of the window's scene and could not receive
  // the click; the high z puts it above the page's own items.
  copyable->setParentItem(f.view.rootObject());
  copyable->setZ(100);
  QQuickItem* button = findItem(copyable, "copyButton");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.view));
  // Cleared first, so text left by something else cannot make the check pass.
  QGuiApplication::clipboard()->clear();
  // The mouse event needs window coordinates, so the middle of the button is mapped from its own
  // coordinates to the scene.
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(&f.view, Qt::LeftButton, {}, centre.toPoint());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ABC123-full");
}

}  // namespace
}  // namespace zorvik::app
