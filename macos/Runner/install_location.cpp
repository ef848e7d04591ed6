/*
 * Lets start-up go on only when the program's folder, with links resolved, lies under a resolved
 * install root; otherwise it tries the hand-over first and asks the user only when that fails.
 */
#include "macos/Runner/install_location.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace zorvik {

QStringList install_locations() {
  QStringList l{QStringLiteral(ZORVIK_INSTALL_PREFIX), QDir::homePath() + "/.local"};
#ifdef ZORVIK_BUILD_TREE
  l << QStringLiteral(ZORVIK_BUILD_TREE);
#endif
  return l;
}

bool in_install_location(const QString& program_dir, const QStringList& locations) {
  QString dir = QFileInfo(program_dir).canonicalFilePath();
  if (dir.isEmpty()) return false;
  // The closing slash on both sides makes whole folder names match: root /opt/app takes /opt/app
  // itself but not /opt/app2.
  dir += '/';
  for (const auto& location : locations) {
    QString root = QFileInfo(location).canonicalFilePath();
    // A missing folder resolves to an empty path, which would become "/" below and match every
    // program.
    if (root.isEmpty()) continue;
    if (!root.endsWith('/')) root += '/';
    if (dir.startsWith(root)) return true;
  }
  return false;
}

bool ensureInApplicationsFolder(const QString& program_dir, Alerts& alerts,
                                const std::function<bool()>& hand_over) {
  if (in_install_location(program_dir, install_locations())) return true;
  if (hand_over && hand_over()) return false;
  if (alerts.run(alert_text::move_to_install_location()) == 0) {
    // Where the program lies now, then where it belongs.
    QDesktopServices::openUrl(QUrl::fromLocalFile(program_dir));
    QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::homePath() + "/.local/bin"));
  }
  return false;
}

}  // namespace zorvik
