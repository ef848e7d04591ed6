// The proxy helper's server: accepts the user's own host on the helper
// socket, answers its calls, and puts the desktop's proxy settings back when
// the host that set them goes away without turning them off.
#pragma once

#include "macos/ProxyHelper/desktop_proxy.hpp"

#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;

namespace zorvik::helper {

class HelperServer final : public QObject {
 public:
  explicit HelperServer(DesktopProxy& proxy, QObject* parent = nullptr);
  // Listens on `path` (a stale socket there is replaced), or on an inherited
  // listening socket when `inherited_fd` is 0 or more. Empty on success.
  std::optional<QString> listen(const QString& path, int inherited_fd = -1);

 private:
  void accept();
  void read(QLocalSocket* socket);
  QByteArray answer(QLocalSocket* socket, const QByteArray& line);
  void dropped(QLocalSocket* socket);

  DesktopProxy& proxy_;
  QLocalServer* server_;
  // The connection whose enableProxy is in force: when it closes without a
  // disableProxy the settings are put back.
  QPointer<QLocalSocket> owner_;
  ProxyTarget last_;
};

// The user id of the process at the other end of a Unix socket; none when
// the system cannot tell.
std::optional<unsigned> peer_uid(int fd);

}  // namespace zorvik::helper
