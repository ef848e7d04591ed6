// The shell: the tray menu (drawn in zh and en into the build tree), the quit
// sequence with its helper limit, the install-location check and the alerts.
#include "macos/Runner/app_delegate.hpp"

#include "macos/Runner/alerts.hpp"
#include "macos/Runner/helper_manager.hpp"
#include "macos/Runner/install_location.hpp"
#include "macos/Runner/test_support.hpp"

#include <QAction>
#include <QDir>
#include <QImage>
#include <QLocale>
#include <QMenu>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QThread>
#include <QPixmap>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class LocaleScope {
 public:
  explicit LocaleScope(QLocale::Language language) : saved_(QLocale()) {
    QLocale::setDefault(QLocale(language));
  }
  ~LocaleScope() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

QString picture(const QString& name) {
  const QString dir = QString(ZORVIK_TEST_OUTPUT_DIR) + "/pictures";
  QDir().mkpath(dir);
  return dir + "/" + name + ".png";
}

bool drawn(const QImage& image) {
  if (image.isNull()) return false;
  const QRgb corner = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      if (image.pixel(x, y) != corner) return true;
    }
  }
  return false;
}

struct Shell {
  platform::QtDispatcher dispatcher;
  testing::FakeHelper helper;
  testing::FakeTunnel tunnel;
  int shown = 0;
  AppDelegate delegate{{dispatcher, helper, tunnel, [this] { ++shown; }}};
};

TEST(AppDelegateTest, TrayMenuHasItsItemsInEitherLanguage) {
  struct Case {
    QLocale::Language language;
    const char* file;
    QStringList texts;
  };
  const Case cases[] = {
      {QLocale::Chinese, "tray_menu_zh", {"显示主界面", "", "退出"}},
      {QLocale::English, "tray_menu_en", {"Show Main Window", "", "Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    LocaleScope locale(c.language);
    Shell shell;
    shell.delegate.applicationDidFinishLaunching();
    QMenu* menu = shell.delegate.menu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (auto* a : menu->actions()) texts << (a->isSeparator() ? QString() : a->text());
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(menu->actions()[2]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    menu->actions()[0]->trigger();
    EXPECT_EQ(shell.shown, 1);

    menu->adjustSize();
    const QImage image = menu->grab().toImage();
    EXPECT_TRUE(drawn(image));
    EXPECT_TRUE(image.save(picture(c.file), "PNG"));
  }
}

// "退出" and power-off stop the tunnel and turn the proxy off with their own
// limits before the application ends, once however often they are asked;
// a helper that fails changes nothing of that.
TEST(AppDelegateTest, QuitAndPowerOffRunTheQuitSequenceOnce) {
  struct Case {
    const char* name;
    bool power_off;
    HelperCallResult disable;
    QString expected;
  };
  const Case cases[] = {
      {"quit", false, HelperCallResult::success(), "disable 3"},
      {"quit with the helper gone", false, HelperCallResult::failed("gone"), "disable 3"},
      {"power-off", true, HelperCallResult::timeout(), "disable 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.helper.disable_result = c.disable;
    shell.delegate.applicationDidFinishLaunching();
    if (c.power_off) {
      shell.delegate.prepareForShutdown(false);  // the end of a shutdown is no quit
      EXPECT_FALSE(shell.delegate.quitting());
      shell.delegate.prepareForShutdown(true);
    } else {
      shell.delegate.menu()->actions()[2]->trigger();
    }
    shell.delegate.quitApp();
    QThreadPool::globalInstance()->waitForDone(10000);
    testing::pump_for(20ms);
    EXPECT_EQ(shell.tunnel.stops, 1);
    EXPECT_EQ(shell.helper.calls, QStringList{c.expected});
  }
}

class AnswerAlerts final : public Alerts {
 public:
  int answer = 1;
  int runs = 0;
  int run(const AlertContent&) override { return ++runs, answer; }
};

TEST(InstallLocationTest, RunsOnlyFromAnInstallLocation) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir().mkpath(dir.filePath("prefix/bin"));
  QDir().mkpath(dir.filePath("elsewhere"));
  QFile::link(dir.filePath("prefix/bin"), dir.filePath("link-to-bin"));
  const QStringList locations{dir.filePath("prefix")};
  EXPECT_TRUE(in_install_location(dir.filePath("prefix/bin"), locations));
  EXPECT_TRUE(in_install_location(dir.filePath("link-to-bin"), locations));
  EXPECT_FALSE(in_install_location(dir.filePath("elsewhere"), locations));
  // A sibling whose name merely begins like the prefix is elsewhere.
  QDir().mkpath(dir.filePath("prefix-copy/bin"));
  EXPECT_FALSE(in_install_location(dir.filePath("prefix-copy/bin"), locations));
  EXPECT_FALSE(in_install_location(dir.filePath("missing"), locations));

  AnswerAlerts alerts;
  // Another instance takes over: no alert, and the start ends.
  EXPECT_FALSE(ensureInApplicationsFolder(dir.filePath("elsewhere"), alerts, [] { return true; }));
  EXPECT_EQ(alerts.runs, 0);
  // None answers: the alert, and the start ends whatever the answer.
  EXPECT_FALSE(ensureInApplicationsFolder(dir.filePath("elsewhere"), alerts, [] { return false; }));
  EXPECT_EQ(alerts.runs, 1);
}

// Every alert drawn in both languages, into the build tree.
TEST(AlertsTest, AlertsAreDrawnInChineseAndEnglish) {
  for (auto language : {QLocale::Chinese, QLocale::English}) {
    LocaleScope locale(language);
    // Built in the language they are shown in, as the host builds them.
    const std::pair<const char*, AlertContent> alerts[] = {
        {"install_helper", alert_text::install_helper()},
        {"helper_broken", alert_text::helper_broken(maker_name(), "gsettings set failed")},
        {"move_to_install_location", alert_text::move_to_install_location()},
    };
    for (const auto& [name, content] : alerts) {
      const QString file = picture(QStringLiteral("alert_%1_%2").arg(name, language == QLocale::Chinese ? "zh" : "en"));
      const QImage image = draw_alert(content).toImage();
      EXPECT_TRUE(drawn(image)) << name;
      EXPECT_TRUE(image.save(file, "PNG"));
    }
  }
  LocaleScope en(QLocale::English);
  EXPECT_EQ(localized("退出"), "Quit");
  EXPECT_EQ(localized("no such entry"), "no such entry");
}

// A socket left by an ended run does not stop a start; a later start hands
// over to the running one, which shows its window and keeps running.
TEST(SingleInstanceTest, LeftoverSocketIsTakenAndLaterStartsHandOver) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("instance.sock");
  {
    QLocalServer ended;
    ASSERT_TRUE(ended.listen(path));
    ended.close();
    QFile leftover(path);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));  // a file where the socket was
  }
  SingleInstance first(path);
  int shown = 0;
  ASSERT_EQ(first.claim([&] { ++shown; }), SingleInstance::Claim::first);

  std::atomic<int> second = -1;
  QThread* starter = QThread::create([&] { second = SingleInstance(path).hand_over() ? 1 : 0; });
  starter->start();
  EXPECT_TRUE(testing::pump_until([&] { return second.load() >= 0; }));
  starter->wait(10000);
  delete starter;
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace zorvik
