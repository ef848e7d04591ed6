// The main window's start-up arrangement through the window-manager plug-in.
#pragma once

#include "macos/Runner/embedding/plugins.hpp"

#include <QColor>
#include <QSize>

namespace zorvik::app {

inline constexpr QSize window_size{960, 720};
inline constexpr QSize window_minimum_size{460, 640};
inline const QColor window_background{255, 255, 255, 255};

// Arranges the window once it is ready to show, then shows and focuses it.
// Returns at once; the work runs when the window manager says the window
// is ready, alongside the app root. `wm` must outlive that moment.
void setUpWindow(embedding::WindowManager& wm);

}  // namespace zorvik::app
