/*
 * Drives the upgrade dialog in a shown window with simulated mouse clicks and checks its texts,
 * its look and when it closes. The fixture puts a plain page in the window; the dialog opens over
 * it, its parts are found by object name and pressed at their centres. The dialog deletes itself
 * some time after closing, so the tests hold it in a QPointer and pump events until that turns
 * null. A recording launcher shows which addresses were passed on.
 */
#include "ui/upgrade_dialog.hpp"
#include "ui/src/test_support.hpp"

#include <QDir>
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace zorvik::app {
namespace {

using testing::RecordingLauncher;

// Sets the default locale for one case and puts the old one back.
class LocaleScope {
 public:
  // usesChineseTexts falls back to the default locale, so changing that is enough to switch the
  // dialog's texts.
  explicit LocaleScope(const QString& name) : old_(QLocale()) {
    QLocale::setDefault(QLocale(name));
  }
  ~LocaleScope() { QLocale::setDefault(old_); }

 private:
  QLocale old_;
};

// Handles events in short slices until the condition holds, and gives up with false after the
// limit. The condition is tested first, so one that already holds returns at once.
bool pump_until(const std::function<bool()>& done, int limit_ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // qWait also delivers deferred deletes, which processEvents can leave pending when no event
    // loop runs around it; a closed dialog needs them to go away.
    QTest::qWait(5);
  }
  return true;
}

AppInfo::Version version_section(
    const QString& url = QStringLiteral("https://dl.example.test/z.dmg")) {
  AppInfo::Version v;
  v.os = QStringLiteral("macos");
  v.version = QStringLiteral("2.4.0");
  v.note = QStringLiteral("Faster line switching.\n线路切换更快。");
  v.url = url;
  v.md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
  return v;
}

// A page in a shown window, as the Me tab would be.
class UpgradeDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nRectangle { color: \"#f4f6fa\" }\n",
                      QUrl(QStringLiteral("qrc:/test/Page.qml")));
    page.reset(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_NE(page, nullptr) << component.errorString().toStdString();
    window.resize(960, 720);
    // Puts the page in the window's scene without handing over ownership; the unique_ptr still
    // deletes it.
    page->setParentItem(window.contentItem());
    page->setSize(QSizeF(960, 720));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  // Waits for "opened" so that later clicks meet a dialog that has finished opening. A null result
  // is passed back without a failure, and the caller has to check it.
  QObject* open(const std::optional<AppInfo::Version>& section) {
    QObject* dialog = showUpgradeDialog(page.get(), section, &launcher);
    if (dialog != nullptr) {
      EXPECT_TRUE(pump_until([dialog] { return dialog->property("opened").toBool(); }));
    }
    return dialog;
  }

  // Looks below the content item by object name. A miss records a failure with the name and
  // returns null, which click() checks for.
  QQuickItem* item(QObject* dialog, const char* name) {
    auto* content = dialog->property("contentItem").value<QQuickItem*>();
    QQuickItem* found = content != nullptr ? content->findChild<QQuickItem*>(name) : nullptr;
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // Maps the item's centre to scene coordinates, where the mouse event is sent: a 100 by 40 item
  // is pressed at its own (50, 20). The fatal assertion leaves only this helper, so the calling
  // test carries on.
  void click(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }

  void click_at(QPoint point) {
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, point);
  }

  // Declared so that the page (and the dialog it owns) goes first.
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> page;
  RecordingLauncher launcher;
};

TEST_F(UpgradeDialogTest, ShowsTheVersionAndNoteWithTheLocaleButtonTexts) {
  struct Case {
    const char* locale;
    const char* cancel;
    const char* upgrade;
    const char* picture;
  };
  // Only the language counts: zh_TW gets the same texts as zh_CN, and de_DE falls to the English
  // ones. A null picture skips the screenshot checks.
  const Case cases[] = {
      {"zh_CN", "取消", "升级", "upgrade_dialog_zh.png"},
      {"zh_TW", "取消", "升级", nullptr},
      {"en_US", "Cancle", "upgrade", "upgrade_dialog_en.png"},
      {"de_DE", "Cancle", "upgrade", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Has to come before open(), because the language is read once, when the dialog is created.
    LocaleScope locale{QString::fromLatin1(c.locale)};
    QPointer<QObject> dialog = open(version_section());
    ASSERT_NE(dialog, nullptr);

    QQuickItem* title = item(dialog, "upgradeTitle");
    QQuickItem* message = item(dialog, "upgradeMessage");
    ASSERT_TRUE(title && message);
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("2.4.0"));
    EXPECT_EQ(message->property("text").toString(), version_section().note);
    const auto title_font = title->property("font").value<QFont>();
    EXPECT_EQ(title_font.pointSizeF(), 24.0);
    EXPECT_EQ(title_font.weight(), QFont::Medium);
    EXPECT_EQ(message->property("font").value<QFont>().pointSizeF(), 16.0);
    auto* background = dialog->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->property("color").value<QColor>(), QColor(Qt::white));

    EXPECT_EQ(item(dialog, "cancelButton")->property("text").toString(),
              QString::fromUtf8(c.cancel));
    EXPECT_EQ(item(dialog, "upgradeButton")->property("text").toString(),
              QString::fromUtf8(c.upgrade));

    if (c.picture != nullptr) {
      const QImage image = window.grabWindow();
      ASSERT_FALSE(image.isNull());
      QDir().mkpath(ZORVIK_TEST_OUTPUT_DIR);
      EXPECT_TRUE(image.save(QStringLiteral(ZORVIK_TEST_OUTPUT_DIR "/") + c.picture, "PNG"));
      // The dialog's own background is white where the page behind is not.
      const QPointF inside = message->mapToScene(QPointF(-4, 0));
      // Samples four units left of the message, beside the text and not on it; the page's own
      // colour would be #f4f6fa.
      EXPECT_EQ(QColor(image.pixel(inside.toPoint())), QColor(Qt::white));
    }
    click(item(dialog, "cancelButton"));
    // Waits until the dialog is gone, so that the next locale does not open a second one over it.
    ASSERT_TRUE(pump_until([&dialog] { return dialog.isNull(); }));
  }
}

TEST_F(UpgradeDialogTest, UpgradeOpensTheUrlAndStaysOpenCancelAndOutsideClose) {
  const QString url = QStringLiteral("https://dl.example.test/z.dmg");
  QPointer<QObject> dialog = open(version_section(url));
  ASSERT_NE(dialog, nullptr);

  click(item(dialog, "upgradeButton"));
  ASSERT_TRUE(pump_until([this] { return !launcher.opened.isEmpty(); }));
  EXPECT_EQ(launcher.opened, QStringList{url});
  // Gives an unwanted close time to show itself; checked at once, a dialog about to go would still
  // look open.
  QTest::qWait(100);
  ASSERT_FALSE(dialog.isNull());
  EXPECT_TRUE(dialog->property("opened").toBool());

  click(item(dialog, "cancelButton"));
  EXPECT_TRUE(pump_until([&dialog] { return dialog.isNull(); }));
  EXPECT_EQ(launcher.opened.size(), 1);

  // A press outside the dialog (the corner of the page) closes it too.
  dialog = open(version_section(url));
  ASSERT_NE(dialog, nullptr);
  click_at(QPoint(5, 5));
  EXPECT_TRUE(pump_until([&dialog] { return dialog.isNull(); }));
  // Still the single address from the upgrade click: neither cancel nor the outside press launches
  // anything.
  EXPECT_EQ(launcher.opened.size(), 1);
}

TEST_F(UpgradeDialogTest, NeedsASectionAndAnAbsoluteUrl) {
  EXPECT_EQ(showUpgradeDialog(page.get(), std::nullopt, &launcher), nullptr);

  // The empty address and the one with a space in its host are invalid, and the middle one is
  // relative. The dialog opens for all three, since only a missing section prevents that; the
  // refusal comes when upgrade is pressed.
  for (const QString& bad : {QString(), QStringLiteral("download/z.dmg"),
                            QStringLiteral("https://exa mple.test/")}) {
    SCOPED_TRACE(bad.toStdString());
    QPointer<QObject> dialog = open(version_section(bad));
    ASSERT_NE(dialog, nullptr);
    click(item(dialog, "upgradeButton"));
    // A refused click gives no signal to wait for, so a fixed pause lets a wrong launch appear
    // before the check.
    QTest::qWait(50);
    EXPECT_TRUE(launcher.opened.isEmpty());
    ASSERT_FALSE(dialog.isNull());
    click(item(dialog, "cancelButton"));
    ASSERT_TRUE(pump_until([&dialog] { return dialog.isNull(); }));
  }
}

}  // namespace
}  // namespace zorvik::app
