/*
 * Serves the helper's line-based JSON protocol on a local socket and drives DesktopProxy from it.
 * accept() admits only connections of the helper's own user, read() cuts the incoming bytes into
 * lines, and answer() turns each line into one reply. The server remembers the last target it
 * applied and the connection that asked for it. When that connection closes without disabling the
 * proxy, dropped() restores the settings, so a host must keep its connection open while it wants
 * the proxy.
 */
#include "macos/ProxyHelper/helper_server.hpp"

#include "macos/ProxyHelper/helper_protocol.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace zorvik::helper {
namespace {

// Compact JSON contains no line breaks of its own, so the added newline reliably marks the end of
// a message.
QByteArray line_of(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray error_line(const QString& text) { return line_of({{"error", text}}); }

void log(const QString& text) {
  std::fprintf(stderr, "%s: %s\n", label, qPrintable(text));
  std::fflush(stderr);
}

// JSON numbers arrive as doubles, so fractions must be ruled out: 1088 passes, while 1088.5, 0,
// 65536 and the text "1088" give no port.
std::optional<int> port_of(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (d != static_cast<int>(d) || d < 1 || d > 65535) return std::nullopt;
  return static_cast<int>(d);
}

}  // namespace

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. Empty when the query fails, which accept() treats as a refusal.
std::optional<unsigned> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

HelperServer::HelperServer(DesktopProxy& proxy, QObject* parent)
    : QObject(parent), proxy_(proxy), server_(new QLocalServer(this)) {
  connect(server_, &QLocalServer::newConnection, this, &HelperServer::accept);
}

std::optional<QString> HelperServer::listen(const QString& path, int inherited_fd) {
  // An inherited socket is already bound, so `path` is not used and no socket file is created or
  // removed.
  if (inherited_fd >= 0) {
    if (!server_->listen(inherited_fd)) return "cannot use the inherited socket: " + server_->errorString();
    return std::nullopt;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  // Only the user's own processes may even open the socket; the peer check
  // at accept stands behind it.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a helper that did not exit normally would otherwise make listen() fail.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) return "cannot listen on " + path + ": " + server_->errorString();
  return std::nullopt;
}

void HelperServer::accept() {
  // Takes all waiting connections, as several may be pending by the time the signal is handled.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    const auto uid = peer_uid(static_cast<int>(socket->socketDescriptor()));
    if (!uid || *uid != ::geteuid()) {
      log(QStringLiteral("refused a caller with user id %1")
              .arg(uid ? QString::number(*uid) : QStringLiteral("unknown")));
      socket->write(error_line(QStringLiteral("refused: the caller is not the helper's user")));
      socket->disconnectFromServer();
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { dropped(socket); });
  }
}

void HelperServer::read(QLocalSocket* socket) {
  // One signal may bring several requests, or part of one; an incomplete line stays buffered until
  // more data arrives.
  while (socket->canReadLine()) {
    const QByteArray line = socket->readLine(max_line + 1);
    if (!line.endsWith('\n')) break;
    socket->write(answer(socket, line.trimmed()));
  }
  if (socket->bytesAvailable() > max_line) {
    socket->write(error_line(QStringLiteral("request too long")));
    socket->disconnectFromServer();
  }
}

QByteArray HelperServer::answer(QLocalSocket* socket, const QByteArray& line) {
  QJsonParseError parse{};
  const auto doc = QJsonDocument::fromJson(line, &parse);
  if (!doc.isObject()) return error_line("bad request: " + parse.errorString());
  const auto req = doc.object();
  const QString call = req.value("call").toString();

  if (call == QLatin1String("getVersion")) return line_of({{"version", version}});

  if (call == QLatin1String("enableProxy")) {
    const auto http = port_of(req.value("port"));
    const auto socks = port_of(req.value("socksPort"));
    if (!http || !socks) return error_line(QStringLiteral("bad request: ports must be 1 to 65535"));
    ProxyTarget target{*http, *socks, {}};
    // A missing list reads as an empty array and means no exceptions. The whole list is checked
    // before apply(), so a bad entry changes no setting.
    for (const auto& item : req.value("ignoreList").toArray()) {
      if (!item.isString()) return error_line(QStringLiteral("bad request: ignoreList holds texts"));
      target.ignore_list << item.toString();
    }
    if (auto err = proxy_.apply(target)) {
      log("enable failed: " + *err);
      return error_line(*err);
    }
    // Recorded only after success. A later enableProxy from another connection takes over
    // ownership, and the earlier one may then close without effect.
    last_ = target;
    owner_ = socket;
    log(QStringLiteral("proxy set to 127.0.0.1 ports %1 and %2").arg(*http).arg(*socks));
    return line_of({{"ok", true}});
  }

  if (call == QLatin1String("disableProxy")) {
    // Cleared before restoring, so that this connection's closing does not trigger a second
    // restore.
    owner_ = nullptr;
    // Port 0 means no proxy was set during this run; the ports 1088 and 1086 then serve to
    // recognise one left over from before.
    if (auto err = proxy_.restore(last_.http_port != 0 ? last_ : ProxyTarget{1088, 1086, {}})) {
      log("restore failed: " + *err);
      return error_line(*err);
    }
    log(QStringLiteral("proxy settings restored"));
    return line_of({{"ok", true}});
  }

  return error_line("unknown call: " + call);
}

void HelperServer::dropped(QLocalSocket* socket) {
  // Connections that only asked for the version, or were superseded as owner, close without
  // touching the settings.
  if (owner_ == socket) {
    owner_ = nullptr;
    log(QStringLiteral("the host went away with the proxy set; restoring"));
    if (auto err = proxy_.restore(last_)) log("restore failed: " + *err);
  }
  // Deletion is deferred because this runs inside the socket's own signal.
  socket->deleteLater();
}

}  // namespace zorvik::helper
