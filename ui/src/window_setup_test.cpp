/*
 * Checks which window-manager commands setUpWindow issues and in what order, for a normal window
 * and for windows left full screen, maximised or minimised. A fake manager logs each command as
 * text and keeps the ready callback instead of running it, so the log can be read both before and
 * after the window becomes ready. The test fires the callback itself and compares the whole log
 * with a list built from the case's row.
 */
#include "ui/src/window_setup.hpp"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace zorvik::app {
namespace {

// Records every call in order; the window states follow the calls the way a
// real window's do. `restores_needed` makes a minimised window come back
// only after that many restores.
class RecordingWindowManager final : public embedding::WindowManager {
 public:
  QStringList calls;
  std::function<void()> ready;
  bool full_screen = false;
  bool maximized = false;
  bool minimized = false;
  int restores_needed = 1;

  void ensure_initialized() override { calls << "ensure_initialized"; }
  void wait_until_ready_to_show(std::function<void()> r) override {
    calls << "wait_until_ready_to_show";
    // Kept, not run: the test decides when the window becomes ready.
    ready = std::move(r);
  }
  void set_title(const QString& t) override { calls << "set_title " + t; }
  void set_title_bar_style(embedding::TitleBarStyle style, bool buttons) override {
    calls << QString("set_title_bar_style %1 %2")
                 .arg(style == embedding::TitleBarStyle::normal ? "normal" : "hidden")
                 .arg(buttons ? "buttons" : "no-buttons");
  }
  // The state queries leave no entry in the log, so the expected lists hold commands only.
  bool is_full_screen() const override { return full_screen; }
  void set_full_screen(bool on) override {
    // The bool is formatted as a number, so leaving full screen is logged as "set_full_screen 0".
    calls << QString("set_full_screen %1").arg(on);
    full_screen = on;
  }
  bool is_maximized() const override { return maximized; }
  void unmaximize() override {
    calls << "unmaximize";
    maximized = false;
  }
  bool is_minimized() const override { return minimized; }
  void restore() override {
    calls << "restore";
    // With a count of 2 the first restore leaves 1 and the window stays minimised; the second
    // reaches 0 and clears the flag.
    if (--restores_needed <= 0) minimized = false;
  }
  void resize(const QSize& s) override {
    calls << QString("resize %1x%2").arg(s.width()).arg(s.height());
  }
  void center() override { calls << "center"; }
  void set_minimum_size(const QSize& s) override {
    calls << QString("set_minimum_size %1x%2").arg(s.width()).arg(s.height());
  }
  void set_background_color(const QColor& c) override {
    // HexArgb puts the alpha first, so opaque white is logged as "#ffffffff".
    calls << "set_background_color " + c.name(QColor::HexArgb);
  }
  void set_skip_taskbar(bool skip) override { calls << QString("set_skip_taskbar %1").arg(skip); }
  void show() override { calls << "show"; }
  void hide() override { calls << "hide"; }
  void focus() override { calls << "focus"; }
};

TEST(WindowSetUpTest, WaitsForTheWindowThenAppliesTheOptionsInOrderAndShowsIt) {
  // The part common to all cases. The sizes and the colour are written out, so a change to the
  // constants in the header has to be made here too.
  const QStringList tail = {"resize 960x720",
                            "center",
                            "set_minimum_size 460x640",
                            "set_background_color #ffffffff",
                            "set_skip_taskbar 0"};
  struct Case {
    const char* name;
    bool full_screen, maximized, minimized;
    int restores_needed;
    QStringList leave;        // calls between the title bar style and the size
    QStringList before_show;  // calls between the options and show
  };
  // In the last row the restore among the options is not enough, so the second check just before
  // show restores again, which is the entry in before_show.
  const Case cases[] = {
      {"a normal window", false, false, false, 1, {}, {}},
      {"full screen", true, false, false, 1, {"set_full_screen 0"}, {}},
      {"maximised", false, true, false, 1, {"unmaximize"}, {}},
      {"minimised", false, false, true, 1, {"restore"}, {}},
      {"all three at once", true, true, true, 1,
       {"set_full_screen 0", "unmaximize", "restore"}, {}},
      {"still minimised after the first restore", false, false, true, 2, {"restore"}, {"restore"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWindowManager wm;
    wm.full_screen = c.full_screen;
    wm.maximized = c.maximized;
    wm.minimized = c.minimized;
    wm.restores_needed = c.restores_needed;

    setUpWindow(wm);
    // Nothing touches the window before it is ready to show.
    EXPECT_EQ(wm.calls, QStringList({"ensure_initialized", "wait_until_ready_to_show"}));
    ASSERT_TRUE(wm.ready);
    // Drops the two set-up entries, so that the next comparison covers only what the callback
    // does.
    wm.calls.clear();
    wm.ready();

    QStringList expected = {"set_title_bar_style normal buttons"};
    // An empty list adds no entry, so a normal window goes straight from the title bar style to
    // the size.
    expected << c.leave << tail << c.before_show << "show" << "focus";
    EXPECT_EQ(wm.calls, expected);
    EXPECT_FALSE(wm.full_screen || wm.maximized || wm.minimized);
  }
}

}  // namespace
}  // namespace zorvik::app
