// The tunnel service: runs as root (CAP_NET_ADMIN), accepts the host of the
// users it was installed for on its Unix socket, and on "start" creates the
// tun device, runs the engine on it and routes the machine's traffic into
// it. Routing is put back on stop, when the engine's run ends by itself, on
// SIGTERM, and at the next start after a crash (from the journal).
#pragma once

#include "macos/TunnelService/routing.hpp"
#include "macos/TunnelService/rule_copies.hpp"
#include "macos/TunnelService/tun_device.hpp"
#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <set>

class QLocalServer;
class QLocalSocket;

namespace zorvik::tunnel {

struct ServiceOptions {
  QString socket_path = default_socket_path();
  QString state_dir = default_state_dir();
  std::set<unsigned> allowed_uids;  // root is always allowed
  RouteSettings route = RouteSettings::build_defaults();
  QString ip = QStringLiteral("ip");
  QString version;
  // A start whose engine has not reported "Started|" by then is undone.
  std::chrono::milliseconds start_limit = std::chrono::seconds(30);
};

class TunnelService final : public QObject {
 public:
  TunnelService(ServiceOptions options, CommandRunner& runner, QObject* parent = nullptr);
  ~TunnelService() override;

  // Listens on the socket path (or on an inherited listening socket).
  std::optional<QString> listen(int inherited_fd = -1);
  // Puts back routing a crashed run left; the failure's text, if any.
  std::optional<QString> restore_leftovers();
  // SIGTERM: the engine stops and the routing goes back.
  void shutdown();
  int status() const { return status_; }

 private:
  void accept();
  void read(QLocalSocket* socket);
  QByteArray answer(QLocalSocket* socket, unsigned uid, const QByteArray& line);
  QJsonObject start(const QJsonObject& request, unsigned uid);
  void stop_tunnel(const QString& why, bool engine_running = true);
  QJsonObject message(const QJsonObject& request);
  void engine_text(const QString& text);
  void set_status(int status);
  // o with the current status and its change count.
  QJsonObject with_status(QJsonObject o) const;
  void notify(const QJsonObject& event);
  void log(const QString& text) const;

  ServiceOptions options_;
  TunnelRouting routing_;
  RuleCopies copies_;
  TunDevice tun_;
  QLocalServer* server_;
  QTimer start_timer_;
  int status_ = status_disconnected;
  // Counts the changes of status_. Every status the service reports carries
  // it, so the host can tell which of two reports that crossed is newer.
  quint64 status_changes_ = 0;
  // "Terminal|" texts still due from runs this service stopped itself.
  int terminals_due_ = 0;
  QStringList waiting_;
  QList<QPointer<QLocalSocket>> watchers_;
};

}  // namespace zorvik::tunnel
