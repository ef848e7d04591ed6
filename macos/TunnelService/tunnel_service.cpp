/*
 * Serves JSON line requests over a local socket and runs the engine on a tun device with the
 * routing to match. accept() checks the peer's user id and passes each line to answer(), which
 * calls start(), stop_tunnel() or message(). Engine texts come back through a callback, are queued
 * to this object's thread and drive the status in engine_text(). set_status() then tells the
 * watchers through notify(). Since requests, timer and engine texts are all handled on one thread,
 * the members need no lock.
 */
#include "macos/TunnelService/tunnel_service.hpp"

#include "ffi/macos/zorvik_package.hpp"
#include "macos/ProxyHelper/helper_server.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>
#include <limits>

#include <unistd.h>

namespace zorvik::tunnel {
namespace {

// Compact JSON escapes line breaks inside strings, so the added newline is the only one and marks
// the end of the message.
QByteArray line_of(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }
QJsonObject error_of(const QString& text) { return {{"error", text}}; }

// Waiting engine texts beyond this are dropped oldest first, so a host that
// never fetches cannot grow the service without bound.
constexpr qsizetype max_waiting_texts = 4096;

const QString manual_rules = QStringLiteral("acl_manual.conf");
const QString platform_rules = QStringLiteral("acl_platform.conf");

}  // namespace

// routing_ and copies_ are built from options_, so options_ must stay declared before them in the
// class; members are initialised in declaration order.
TunnelService::TunnelService(ServiceOptions options, CommandRunner& runner, QObject* parent)
    : QObject(parent), options_(std::move(options)),
      routing_(options_.route, runner, options_.state_dir + "/routing.journal", options_.ip),
      copies_(options_.state_dir), server_(new QLocalServer(this)) {
  connect(server_, &QLocalServer::newConnection, this, &TunnelService::accept);
  start_timer_.setSingleShot(true);
  connect(&start_timer_, &QTimer::timeout, this, [this] {
    if (status_ == status_connecting) stop_tunnel(QStringLiteral("the engine did not start in time"));
  });
  // Engine texts arrive on engine threads; they are handled on this one.
  QPointer<TunnelService> self(this);
  // The text is copied into a QString before queueing, so the engine's string may end with the
  // callback. Queueing also means a text sent during start() is handled only after start() has
  // returned.
  ZorvikPackage::regist_out_callback([self](const std::string& text) {
    const QString t = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        self.data(), [self, t] { if (self) self->engine_text(t); }, Qt::QueuedConnection);
    return true;
  });
}

TunnelService::~TunnelService() {
  ZorvikPackage::unregist_out_callback();
}

void TunnelService::log(const QString& text) const {
  std::fprintf(stderr, "%s: %s\n", label, qPrintable(text));
  std::fflush(stderr);
}

std::optional<QString> TunnelService::listen(int inherited_fd) {
  if (inherited_fd >= 0) {
    // The inherited socket is already bound, so no folder is made and no socket file is removed or
    // given access rights.
    if (!server_->listen(inherited_fd)) return "cannot use the inherited socket: " + server_->errorString();
    return std::nullopt;
  }
  QDir().mkpath(QFileInfo(options_.socket_path).absolutePath());
  // Anyone may connect; the peer check at accept decides who is served.
  server_->setSocketOptions(QLocalServer::WorldAccessOption);
  // A socket file left by a run that died would make listen() fail with the address in use.
  QLocalServer::removeServer(options_.socket_path);
  if (!server_->listen(options_.socket_path)) {
    return "cannot listen on " + options_.socket_path + ": " + server_->errorString();
  }
  return std::nullopt;
}

std::optional<QString> TunnelService::restore_leftovers() {
  if (!routing_.has_journal()) return std::nullopt;
  log(QStringLiteral("routing of an earlier run found; restoring"));
  return routing_.restore();
}

void TunnelService::shutdown() {
  if (status_ != status_disconnected) stop_tunnel(QStringLiteral("the service is stopping"));
  // stop_tunnel() has already tried this when a tunnel was up; the call also covers routing left
  // over while the status is disconnected.
  if (auto err = routing_.restore()) log("restore failed: " + *err);
}

void TunnelService::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    const auto uid = helper::peer_uid(static_cast<int>(socket->socketDescriptor()));
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Root is served even when no user is listed; a peer whose user id cannot be read is refused.
    if (!uid || (*uid != 0 && options_.allowed_uids.count(*uid) == 0)) {
      log(QStringLiteral("refused a caller with user id %1")
              .arg(uid ? QString::number(*uid) : QStringLiteral("unknown")));
      socket->write(line_of(error_of(QStringLiteral("refused: this user may not use the tunnel"))));
      socket->disconnectFromServer();
      continue;
    }
    // The user id is fixed once per connection and goes with each request, as start() uses it to
    // decide whose rule files may be copied.
    const unsigned caller = *uid;
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, caller] {
      while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(max_line + 1);
        if (!line.endsWith('\n')) break;
        socket->write(answer(socket, caller, line.trimmed()));
      }
      // Complete lines have been consumed above, so this is an unfinished line; cutting the
      // connection bounds what one caller can make the service buffer.
      if (socket->bytesAvailable() > max_line) {
        socket->write(line_of(error_of(QStringLiteral("request too long"))));
        socket->disconnectFromServer();
      }
    });
  }
}

QByteArray TunnelService::answer(QLocalSocket* socket, unsigned uid, const QByteArray& line) {
  QJsonParseError parse{};
  const auto doc = QJsonDocument::fromJson(line, &parse);
  // Text that does not parse gives an empty document, so this one test also covers syntax errors.
  if (!doc.isObject()) return line_of(error_of("bad request: " + parse.errorString()));
  const auto req = doc.object();
  const QString call = req.value("call").toString();
  if (call == QLatin1String("getVersion")) return line_of({{"version", options_.version}});
  if (call == QLatin1String("status")) return line_of(with_status({}));
  if (call == QLatin1String("start")) return line_of(start(req, uid));
  if (call == QLatin1String("stop")) {
    // Stopping a tunnel that is not running is no error: the answer is still ok with the current
    // status.
    if (status_ != status_disconnected) stop_tunnel(QStringLiteral("the host asked"));
    return line_of(with_status({{"ok", true}}));
  }
  if (call == QLatin1String("message")) return line_of(message(req));
  if (call == QLatin1String("watch")) {
    watchers_.append(socket);
    // The answer carries the status at the moment of joining, so a watcher needs no separate
    // "status" call and misses no change in between.
    const QByteArray first = line_of(with_status({{"ok", true}}));
    // Texts that waited while nobody watched are announced at once.
    if (!waiting_.isEmpty()) {
      return first + line_of({{"event", QString::fromLatin1(messages_waiting)}});
    }
    return first;
  }
  return line_of(error_of("unknown call: " + call));
}

// Brings the tunnel up in a fixed order: old routing undone, rule files seeded, engine set up,
// device opened, routing applied, engine started. The status stays disconnected until the last
// step succeeds, so a failed start can simply be tried again. Success here means only
// "connecting"; engine_text() reports the rest.
QJsonObject TunnelService::start(const QJsonObject& req, unsigned uid) {
  if (status_ != status_disconnected) return error_of(QStringLiteral("the tunnel is already running"));
  const auto options = req.value("options").toObject();
  for (const char* key : {"env", "config", "outbound"}) {
    if (!options.value(key).isString()) {
      return error_of(QStringLiteral("bad request: the start option \"%1\" must be a text").arg(key));
    }
  }
  // Must come before apply(): new routing is not laid over what an earlier run left behind.
  if (auto err = routing_.restore()) return error_of("cannot restore the earlier routing: " + *err);

  // Only files owned by the calling user are taken, so naming a folder here does not give a caller
  // another user's files.
  copies_.seed_from(req.value("aclDir").toString(), uid);
  // The same mark value went into routing_ through options_.route; the two must agree.
  ZorvikPackage::zorvik_set_socket_mark(options_.route.mark);
  const int setup = ZorvikPackage::zorvik_runtime_setup_tun(
      options.value("env").toString().toStdString(), options.value("config").toString().toStdString(),
      options_.state_dir.toStdString());
  if (setup != 0) return error_of(QStringLiteral("engine set-up failed (code %1)").arg(setup));

  auto opened = TunDevice::open(options_.route.device);
  if (auto* err = std::get_if<QString>(&opened)) return error_of(*err);
  tun_ = std::move(std::get<TunDevice>(opened));
  if (auto err = routing_.apply()) {
    tun_.close();
    return error_of(*err);
  }
  const int started = ZorvikPackage::zorvik_runtime_start_tun(
      options.value("outbound").toString().toStdString(), tun_.fd());
  if (started != 0) {
    // Undone in reverse: routing goes while the device it refers to still exists, then the device
    // closes.
    if (auto err = routing_.restore()) log("restore failed: " + *err);
    tun_.close();
    return error_of(QStringLiteral("engine start failed (code %1)").arg(started));
  }
  log(QStringLiteral("tunnel starting on %1").arg(tun_.name()));
  set_status(status_connecting);
  // Stopped by "Started|" or by stop_tunnel(); if neither comes within the limit, the timer's
  // handler stops the tunnel.
  start_timer_.start(options_.start_limit);
  return with_status({{"ok", true}});
}

// With engine_running false the run has already ended by itself, so the engine is not asked to
// stop and no further "Terminal|" is expected.
void TunnelService::stop_tunnel(const QString& why, bool engine_running) {
  log("stopping the tunnel: " + why);
  start_timer_.stop();
  // Routing first: from here on the machine reaches the network without us.
  if (auto err = routing_.restore()) log("restore failed: " + *err);
  if (engine_running && status_ != status_disconnected) {
    // Counts the "Terminal|" texts still owed by runs stopped on request. Stop and start again
    // quickly: the count is 1, the old run's text arrives while the new one is connecting, brings
    // it back to 0 and leaves the new run alone.
    ++terminals_due_;
    ZorvikPackage::zorvik_stop_runtime();
  }
  // The engine keeps its own duplicate until its run has ended.
  tun_.close();
  set_status(status_disconnected);
}

void TunnelService::engine_text(const QString& text) {
  // The status test ignores a late "Started|" from a run that was stopped in the meantime.
  if (text == QLatin1String("Started|") && status_ == status_connecting) {
    start_timer_.stop();
    set_status(status_connected);
  } else if (text == QLatin1String("Terminal|")) {
    if (terminals_due_ > 0) {
      --terminals_due_;
    } else if (status_ != status_disconnected) {
      // The run ended without being asked to (the device failed, the line
      // could not start): the routing must not keep pointing at it.
      stop_tunnel(QStringLiteral("the engine's run ended"), false);
    }
  }
  // Status texts are kept for the host too. They are added after the status change, so watchers
  // see the status event before the waiting notice.
  waiting_.append(text);
  while (waiting_.size() > max_waiting_texts) waiting_.removeFirst();
  notify({{"event", QString::fromLatin1(messages_waiting)}});
}

QJsonObject TunnelService::message(const QJsonObject& req) {
  const QByteArray raw = req.value("message").toString().toUtf8();
  QJsonParseError parse{};
  const auto doc = QJsonDocument::fromJson(raw, &parse);
  const auto m = doc.object();
  if (!doc.isObject() || !m.value("type").isString() || !m.value("msg").isString()) {
    return error_of(QStringLiteral("bad message"));
  }
  const QString type = m.value("type").toString();
  const QByteArray msg = m.value("msg").toString().toUtf8();
  // The size and digest the host took of msg: a message cut or changed on
  // the way is refused before anything acts on it.
  const qint64 size = req.value("size").toInteger(-1);
  const QString sha = req.value("sha256").toString();
  if (size != msg.size() || sha.toLower() != digest(msg)) {
    return error_of(QStringLiteral("message check failed"));
  }
  auto reply = [](const QByteArray& bytes) { return QJsonObject{{"reply", QString::fromLatin1(bytes.toBase64())}}; };
  const QJsonObject none{{"reply", QJsonValue::Null}};

  if (type == QLatin1String("fetchMessages")) {
    if (waiting_.isEmpty()) return none;
    // Texts are handed over once and in order, run together: "Started|" and "Terminal|" arrive as
    // "Started|Terminal|".
    const QByteArray all = waiting_.join(QString()).toUtf8();
    waiting_.clear();
    return reply(all);
  }
  if (type == QLatin1String("setProxyPolicy")) {
    bool ok = false;
    const int code = QString::fromUtf8(msg).toInt(&ok);
    // The range is tested before the cast, since 200 would otherwise turn into -56. A value out of
    // range is dropped, and the host gets the same null reply.
    if (ok && code >= std::numeric_limits<std::int8_t>::min() && code <= std::numeric_limits<std::int8_t>::max()) {
      ZorvikPackage::zorvik_panel_proxy_mode(static_cast<std::int8_t>(code));
    }
    return none;
  }
  // The number travels as decimal text in base64: a missing copy gives "0", sent as "MA==".
  if (type == QLatin1String("getManualAclSize")) return reply(QByteArray::number(copies_.size(manual_rules)));
  if (type == QLatin1String("getPlatformAclSize")) {
    return reply(QByteArray::number(copies_.size(platform_rules)));
  }
  if (type == QLatin1String("syncManualAcl") || type == QLatin1String("syncPlatformAcl")) {
    const QString& name = type == QLatin1String("syncManualAcl") ? manual_rules : platform_rules;
    // replace() checks size and digest again and adds the length limit. Its failure text goes out
    // as a normal reply, not as an "error", so the host has to compare the reply with "ok".
    if (auto err = copies_.replace(name, msg, size, sha)) {
      log("rule file not replaced: " + *err);
      return reply(err->toUtf8());
    }
    log(QStringLiteral("%1 replaced (%2 bytes); the engine reads it at its next start").arg(name).arg(msg.size()));
    return reply("ok");
  }
  return none;
}

void TunnelService::set_status(int status) {
  // Setting the same status again neither counts nor notifies. A start that connects and is then
  // stopped raises the count by 3.
  if (status_ == status) return;
  status_ = status;
  ++status_changes_;
  notify(with_status({{"event", "status"}}));
}

QJsonObject TunnelService::with_status(QJsonObject o) const {
  o.insert(QStringLiteral("status"), status_);
  o.insert(QStringLiteral("changes"), static_cast<qint64>(status_changes_));
  return o;
}

void TunnelService::notify(const QJsonObject& event) {
  const QByteArray line = line_of(event);
  // Runs backwards so that removing an entry does not shift those still to be visited. Closed
  // watchers are dropped here, at the next event, not when they disconnect.
  for (qsizetype i = watchers_.size(); i-- > 0;) {
    QLocalSocket* w = watchers_[i];
    if (w == nullptr || w->state() != QLocalSocket::ConnectedState) {
      watchers_.removeAt(i);
      continue;
    }
    w->write(line);
  }
}

}  // namespace zorvik::tunnel
