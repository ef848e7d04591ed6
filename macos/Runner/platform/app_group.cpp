/*
 * Builds the shared folder's path from an environment override or the user's data folder.
 */
#include "macos/Runner/platform/app_group.hpp"

#include <QDir>
#include <QStandardPaths>

namespace zorvik::platform {

QString app_group_container(const QString& group_id) {
  QString root = qEnvironmentVariable("ZORVIK_APP_GROUP_ROOT");
  if (root.isEmpty()) {
    root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (root.isEmpty()) root = QDir::tempPath();
    // Only the default root gets this suffix; an override is used as given.
    root += QStringLiteral("/zorvik");
  }
  return QDir::cleanPath(root + "/" + group_id);
}

}  // namespace zorvik::platform
