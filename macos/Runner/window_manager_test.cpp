// The window-manager plug-in on a real window: App's start-up arrangement
// through the host's plug-in, and the plug-in's own calls.
#include "macos/Runner/linux_services.hpp"
#include "macos/Runner/main_window.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/secret_store.hpp"
#include "macos/Runner/platform/system_log.hpp"
#include "macos/Runner/platform/user_defaults.hpp"
#include "macos/Runner/test_support.hpp"
#include "tests/fake_engine/fake_engine.hpp"

#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Where the frame of a window of `outer` size goes when centred on `area`.
QPoint centred(const QRect& area, const QSize& outer) {
  return {area.x() + std::max(0, (area.width() - outer.width()) / 2),
          area.y() + std::max(0, (area.height() - outer.height()) / 2)};
}

// Keeps App's files (preferences, app group) in a temporary folder.
class ScopedHome {
 public:
  ScopedHome() {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZORVIK_APP_GROUP_ROOT"}) {
      saved_.push_back({name, qgetenv(name)});
      qputenv(name, dir_.filePath(QString::fromLatin1(name)).toUtf8());
    }
  }
  ~ScopedHome() {
    for (const auto& [name, value] : saved_) {
      if (value.isEmpty()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }
  QString path(const QString& name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST(MainWindowSetUpTest, AppArrangesTheRealWindowBeforeShowingIt) {
  fake_engine::reset();
  ScopedHome home;
  platform::QtDispatcher dispatcher;
  platform::RecordingSystemLog system_log;
  platform::MemoryUserDefaults defaults;
  platform::MemorySecretStore secrets;
  testing::FakeHelper helper;
  testing::FakeTunnel tunnel;
  FLogger logger{secrets, home.path("Logs/zorvik.log")};
  {
    MainVantelWindow window(MainVantelWindow::Services{
        dispatcher, platform::NotificationCenter::default_center(),
        platform::NotificationCenter::darwin_center(), system_log, defaults, helper, tunnel,
        logger});
    ASSERT_TRUE(window.awakeFromNib(ZORVIK_APP_LIBRARY, {})) << window.error().toStdString();
    QQuickView& view = *window.view();
    // As an earlier run may have left it; App's start has returned, and the
    // arrangement waits for the event loop.
    view.setWindowStates(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized);
    view.setMinimumSize(QSize(100, 100));
    EXPECT_FALSE(view.isVisible());

    ASSERT_TRUE(testing::pump_until([&view] { return view.isVisible(); }));
    testing::pump_for(100ms);

    EXPECT_EQ(view.windowStates(), Qt::WindowNoState);
    EXPECT_EQ(view.size(), QSize(960, 720));
    EXPECT_EQ(view.minimumSize(), QSize(460, 640));
    EXPECT_EQ(view.color(), QColor(255, 255, 255, 255));
    EXPECT_EQ(view.flags() & Qt::WindowType_Mask, Qt::Window);
    EXPECT_TRUE(view.flags().testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(view.flags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(view.flags().testFlag(Qt::WindowMinMaxButtonsHint));
    EXPECT_FALSE(view.flags().testFlag(Qt::FramelessWindowHint));

    ASSERT_NE(view.screen(), nullptr);
    const QRect area = view.screen()->availableGeometry();
    const QRect frame = view.frameGeometry();
    ASSERT_GT(area.width(), frame.width()) << "the test screen is smaller than the window";
    ASSERT_GT(area.height(), frame.height()) << "the test screen is smaller than the window";
    EXPECT_EQ(frame.topLeft(), centred(area, frame.size()));
  }
  testing::pump_for(50ms);
  QThreadPool::globalInstance()->waitForDone(5000);
  fake_engine::reset();
}

TEST(QtWindowManagerTest, StylesStatesTaskBarAndCentring) {
  QQuickView view;
  QtWindowManager wm(view);
  wm.ensure_initialized();

  wm.set_title_bar_style(embedding::TitleBarStyle::hidden, false);
  EXPECT_TRUE(view.flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(view.flags().testFlag(Qt::CustomizeWindowHint));
  EXPECT_FALSE(view.flags().testFlag(Qt::WindowCloseButtonHint));
  wm.set_title_bar_style(embedding::TitleBarStyle::normal, true);
  EXPECT_FALSE(view.flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(view.flags().testFlag(Qt::CustomizeWindowHint));
  EXPECT_TRUE(view.flags().testFlag(Qt::WindowTitleHint));
  EXPECT_TRUE(view.flags().testFlag(Qt::WindowCloseButtonHint));

  wm.set_skip_taskbar(true);
  EXPECT_EQ(view.flags() & Qt::WindowType_Mask, Qt::Tool);
  wm.set_skip_taskbar(false);
  EXPECT_EQ(view.flags() & Qt::WindowType_Mask, Qt::Window);
  // The style's hints survive the change of type.
  EXPECT_TRUE(view.flags().testFlag(Qt::WindowCloseButtonHint));

  // Each state is left on its own and the others stay.
  view.setWindowStates(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized);
  EXPECT_TRUE(wm.is_full_screen() && wm.is_maximized() && wm.is_minimized());
  wm.restore();
  EXPECT_EQ(view.windowStates(), Qt::WindowFullScreen | Qt::WindowMaximized);
  wm.unmaximize();
  EXPECT_EQ(view.windowStates(), Qt::WindowFullScreen);
  wm.set_full_screen(false);
  EXPECT_EQ(view.windowStates(), Qt::WindowNoState);

  // Larger than the screen: the frame's top-left corner stays on it.
  ASSERT_NE(view.screen(), nullptr);
  const QRect area = view.screen()->availableGeometry();
  wm.resize(area.size() + QSize(200, 100));
  wm.center();
  EXPECT_EQ(view.frameGeometry().topLeft(), area.topLeft());
  wm.resize(QSize(300, 200));
  wm.center();
  EXPECT_EQ(view.frameGeometry().topLeft(), centred(area, view.frameGeometry().size()));

  // The readiness callback runs later on the event loop, never inside the
  // call, and not at all once the window is gone.
  int ran = 0;
  wm.wait_until_ready_to_show([&ran] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(testing::pump_until([&ran] { return ran == 1; }));
  {
    auto doomed = std::make_unique<QQuickView>();
    QtWindowManager doomed_wm(*doomed);
    doomed_wm.wait_until_ready_to_show([&ran] { ++ran; });
    doomed.reset();
  }
  testing::pump_for(50ms);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zorvik
