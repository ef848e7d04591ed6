#include "macos/ProxyHelper/helper_protocol.hpp"

#include <QDir>
#include <QStandardPaths>

#include <unistd.h>

namespace zorvik::helper {

QString socket_path() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // Without a runtime folder the temporary folder serves, named by user so
  // that two users never meet on one socket.
  if (dir.isEmpty()) dir = QDir::tempPath() + QStringLiteral("/zorvik-%1").arg(::getuid());
  return dir + "/" + label + ".sock";
}

QString journal_path() {
  QString dir = qEnvironmentVariable("XDG_STATE_HOME");
  if (dir.isEmpty()) dir = QDir::homePath() + "/.local/state";
  return dir + "/zorvik/system-proxy.journal";
}

}  // namespace zorvik::helper
