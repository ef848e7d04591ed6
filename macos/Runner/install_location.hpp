// The install-location check: the program runs from where it was installed
// (the install prefix or the user's ~/.local); run from anywhere else it
// hands over to a running instance, or asks the user to install it, and ends.
#pragma once

#include "macos/Runner/alerts.hpp"

#include <QString>
#include <QStringList>

#include <functional>

namespace zorvik {

// The folders a run counts as installed from.
QStringList install_locations();
// True when `program_dir` (symbolic links resolved) lies inside one of them.
bool in_install_location(const QString& program_dir, const QStringList& locations);

// Returns true when start-up goes on. Otherwise `hand_over` was tried and,
// when no instance answered, the alert shown: the caller exits with 0.
bool ensureInApplicationsFolder(const QString& program_dir, Alerts& alerts,
                                const std::function<bool()>& hand_over);

}  // namespace zorvik
