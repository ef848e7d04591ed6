#include "ui/src/window_setup.hpp"

namespace zorvik::app {
namespace {

// Any state left from an earlier run (full screen, maximised, minimised)
// would override the size and position below, so it is left first.
void apply_options(embedding::WindowManager& wm) {
  wm.set_title_bar_style(embedding::TitleBarStyle::normal, true);
  if (wm.is_full_screen()) wm.set_full_screen(false);
  if (wm.is_maximized()) wm.unmaximize();
  if (wm.is_minimized()) wm.restore();
  wm.resize(window_size);
  wm.center();
  wm.set_minimum_size(window_minimum_size);
  wm.set_background_color(window_background);
  wm.set_skip_taskbar(false);
}

}  // namespace

void setUpWindow(embedding::WindowManager& wm) {
  wm.ensure_initialized();
  embedding::WindowManager* manager = &wm;
  wm.wait_until_ready_to_show([manager] {
    apply_options(*manager);
    if (manager->is_minimized()) manager->restore();
    manager->show();
    manager->focus();
  });
}

}  // namespace zorvik::app
