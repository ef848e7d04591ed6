/*
 * Keeps a cached tunnel status in step with a background service and drives that service with
 * one-line JSON requests over a Unix socket. A start runs on a background queue: find out what is
 * installed, install or replace it if needed, send the start request, then sync the rule files.
 * Meanwhile a watcher thread holds its own connection and takes in status events, so the status
 * can change from two directions. A change counter under a lock settles which report is newer.
 * Shutdown waits for queued work before it wakes and joins the watcher.
 */
#include "macos/Runner/tunnel_manager.hpp"

#include "macos/Runner/helper_manager.hpp"
#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Single-quotes text for sh. A quote inside closes the string, adds an escaped quote and opens it
// again, so it's becomes 'it'\''s'.
QString sh_quote(const QString& text) {
  QString out = text;
  out.replace("'", "'\\''");
  return "'" + out + "'";
}

// Must match the file name install_script() writes, because systemctl finds the unit by it.
QString unit_name() { return QString::fromLatin1(tunnel::label) + ".service"; }

void diagnostic(const QString& text) {
  std::printf("tunnel: %s\n", qPrintable(text));
  std::fflush(stdout);
}

}  // namespace

// The program is installed under the tunnel label, not under its bundled file name. Whether this
// file exists is how querySystemExtension() tells installed from not installed.
QString TunnelInstallation::installed_service() const {
  return installed_dir + "/" + QString::fromLatin1(tunnel::label);
}

TunnelInstallation TunnelInstallation::system_default(const QString& program_dir) {
  TunnelInstallation w;
  w.bundled_service = program_dir + "/zorvik-tunnel-service";
  w.bundled_engine = program_dir + "/libzorvik_engine.so";
  w.installed_dir = QStringLiteral("/usr/local/libexec/zorvik");
  w.unit_dir = QStringLiteral("/etc/systemd/system");
  w.socket_path = tunnel::default_socket_path();
  // An unset and an empty XDG_STATE_HOME are treated alike: both fall back to ~/.local/state.
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (state.isEmpty()) state = QDir::homePath() + "/.local/state";
  w.pending_marker = state + "/zorvik/tunnel-approval-pending";
  // Ends up in the unit as --allow-uid, so it has to be the desktop user's id, taken here before
  // anything runs as root.
  w.user_id = ::getuid();
  return w;
}

LinuxTunnelManager::LinuxTunnelManager(TunnelInstallation where, QString host_version,
                                       platform::Dispatcher& dispatcher, platform::SystemLog& log,
                                       platform::NotificationCenter& local_center,
                                       platform::NotificationCenter& darwin_center,
                                       platform::UserDefaults& defaults, QString acl_dir)
    : where_(std::move(where)), version_(host_version.isEmpty() ? QStringLiteral("1.0.0") : host_version),
      dispatcher_(dispatcher), log_(log), local_center_(local_center), darwin_center_(darwin_center),
      assets_(dispatcher, defaults, *this, std::move(acl_dir)) {
  // The watcher starts only once the pipe exists, since the pipe is what ends it. Without it both
  // ends stay -1, and status changes only through the answers to starts and stops.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) watcher_ = std::thread([this] { watch_loop(); });
}

LinuxTunnelManager::~LinuxTunnelManager() {
  // Starts, stops and messages still running refer to this manager.
  pending_.wait();
  // The byte is never read, so the pipe stays readable and whichever poll the watcher reaches next
  // sees it. A socket exchange already under way is not interrupted, so the join can take as long
  // as that exchange's two-second limit.
  if (watcher_.joinable()) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    watcher_.join();
  }
  // Only after the join, as the watcher polls wake_[0] until it returns.
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void LinuxTunnelManager::set_b_env(ZorvikEnv env) {
  std::lock_guard lock(env_lock_);
  env_ = std::move(env);
}

std::optional<ZorvikEnv> LinuxTunnelManager::b_env() const {
  std::lock_guard lock(env_lock_);
  return env_;
}

// Sends one request and blocks for one answer line. A timeout, a socket failure, unreadable JSON
// and an answer holding "error" all come back as nullopt with the reason in failure. On success
// failure is left untouched.
std::optional<QJsonObject> LinuxTunnelManager::call(const QJsonObject& request,
                                                    std::chrono::milliseconds limit, QString* failure) {
  const auto result = socket_exchange(where_.socket_path,
                                      QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n',
                                      Clock::now() + limit, tunnel::max_line);
  QString why;
  std::optional<QJsonObject> answer;
  if (result.kind == SocketExchange::Kind::timeout) {
    why = QStringLiteral("the tunnel service did not answer in time");
  } else if (result.kind == SocketExchange::Kind::failed) {
    why = result.text;
  } else {
    const auto doc = QJsonDocument::fromJson(result.line);
    if (!doc.isObject()) {
      why = QStringLiteral("the tunnel service's answer is not readable");
    } else if (doc.object().contains("error")) {
      why = doc.object().value("error").toString();
    } else {
      answer = doc.object();
    }
  }
  if (!answer && failure != nullptr) *failure = why;
  return answer;
}

// Goes from the cheapest evidence to the dearest: the installed file, then a live answer on the
// socket, then systemctl. The result stays unknown unless one of them settles it.
ExtensionState LinuxTunnelManager::querySystemExtension() {
  ExtensionState state{ExtensionState::Kind::unknown, QStringLiteral("query failed")};
  if (!QFileInfo::exists(where_.installed_service())) {
    // An installation the user has not approved yet stays pending.
    state = QFileInfo::exists(where_.pending_marker)
                ? ExtensionState{ExtensionState::Kind::waitingForUser, {}}
                : ExtensionState{ExtensionState::Kind::notInstalled, {}};
  } else if (auto answer = call({{"call", "getVersion"}}, 2s)) {
    state = {ExtensionState::Kind::active, answer->value("version").toString()};
  } else {
    // Installed but not running: a unit the user switched off waits for
    // them; anything else is not known.
    QProcess p;
    p.start(where_.systemctl, {QStringLiteral("is-enabled"), unit_name()});
    if (p.waitForFinished(10000)) {
      const QString enabled = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
      // The prefix match also takes "masked-runtime". Other answers, "enabled" among them, leave
      // the state unknown.
      if (enabled == QLatin1String("disabled") || enabled.startsWith(QLatin1String("masked"))) {
        state = {ExtensionState::Kind::waitingForUser, {}};
      }
    } else {
      p.kill();
      p.waitForFinished(1000);
    }
  }
  // Indexed by the value of Kind, so the order must follow the enum's.
  static const char* names[] = {"active", "unknown", "notInstalled", "waitingForUser", "waitingForReboot"};
  diagnostic(QStringLiteral("extension state: %1 %2").arg(names[static_cast<int>(state.kind)], state.text));
  return state;
}

// Builds the text that installSystemExtension() runs as root. With set -eu a failed copy ends the
// script before the unit is touched, and the caller sees a non-zero code. The quoted 'UNIT' marker
// keeps the shell from expanding anything in the unit's text. daemon-reload comes before enable
// and restart so that systemd works from the new unit.
QString LinuxTunnelManager::install_script() const {
  const QString service = where_.installed_service();
  const QString engine = where_.installed_dir + "/libzorvik_engine.so";
  const QString unit = where_.unit_dir + "/" + unit_name();
  QStringList s;
  s << "set -eu"
    << "install -D -m 0755 " + sh_quote(where_.bundled_service) + " " + sh_quote(service)
    << "install -D -m 0644 " + sh_quote(where_.bundled_engine) + " " + sh_quote(engine)
    << "mkdir -p " + sh_quote(where_.unit_dir)
    << "cat > " + sh_quote(unit) + " <<'UNIT'"
    << "[Unit]" << "Description=Zorvik tunnel service" << "After=network.target" << ""
    << "[Service]"
    << "Environment=LD_LIBRARY_PATH=" + where_.installed_dir
    << QStringLiteral("ExecStart=%1 --allow-uid %2").arg(service).arg(where_.user_id)
    // Routing goes back however the service ends, a crash included.
    << "ExecStopPost=" + service + " --restore"
    << "Restart=on-failure"
    << "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_DAC_READ_SEARCH"
    << "" << "[Install]" << "WantedBy=multi-user.target" << "UNIT"
    << sh_quote(where_.systemctl) + " daemon-reload"
    << sh_quote(where_.systemctl) + " enable " + unit_name()
    // restart: a running older version is replaced by this one.
    << sh_quote(where_.systemctl) + " restart " + unit_name();
  return s.join('\n');
}

// Blocks while the user answers the password prompt and then until the service responds. True
// means that some version answered; the version is logged, not compared.
bool LinuxTunnelManager::installSystemExtension() {
  if (status() == status_connected) stop_now();
  if (!QFileInfo(where_.bundled_service).isExecutable()) {
    diagnostic("the tunnel service program is missing: " + where_.bundled_service);
    return false;
  }
  const int code = run_root_script(where_.pkexec, install_script(), log_);
  if (code == 126 || code == 127) {
    // Dismissed or not allowed: the installation waits for the user.
    QDir().mkpath(QFileInfo(where_.pending_marker).absolutePath());
    // An empty file is enough: querySystemExtension() looks only at whether it exists.
    QFile marker(where_.pending_marker);
    marker.open(QIODevice::WriteOnly);
    diagnostic(QStringLiteral("installation not approved"));
    return false;
  }
  if (code != 0) {
    diagnostic(QStringLiteral("installation failed (%1)").arg(code));
    return false;
  }
  QFile::remove(where_.pending_marker);
  // The unit was restarted; it answers once it listens (bounded).
  const auto deadline = Clock::now() + 10s;
  // A refused connection fails at once, hence the pause between tries. The deadline is checked
  // before each try, so a last call can run about a second past it.
  while (Clock::now() < deadline) {
    if (auto answer = call({{"call", "getVersion"}}, 1s)) {
      diagnostic("installed version " + answer->value("version").toString());
      return true;
    }
    QThread::msleep(100);
  }
  diagnostic(QStringLiteral("the installed tunnel service does not answer"));
  return false;
}

bool LinuxTunnelManager::ensureSystemExtensionInstalled() {
  const auto state = querySystemExtension();
  switch (state.kind) {
    case ExtensionState::Kind::active:
      // Any difference in the version text reinstalls, so an older host also replaces a newer
      // service.
      return state.text == version_ || installSystemExtension();
    case ExtensionState::Kind::unknown:
      return false;
    case ExtensionState::Kind::notInstalled:
      return installSystemExtension();
    case ExtensionState::Kind::waitingForUser:
      // Does not prompt again by itself. The notification lets the alert ask first, and its
      // approve callback decides what follows.
      local_center_.post(QString::fromLatin1(ExtensionNeedsUserApproval));
      return false;
    case ExtensionState::Kind::waitingForReboot:
      local_center_.post(QString::fromLatin1(ExtensionNeedsReboot));
      return false;
  }
  return false;
}

void LinuxTunnelManager::start_mode_tun(const QString& outbound) {
  // outbound is captured by value because the work outlives this call. The wrap ties the work to
  // pending_, which the destructor waits on.
  dispatcher_.global_async(pending_.wrap([this, outbound] {
    if (!ensureSystemExtensionInstalled()) return;
    startTunnel(outbound);
    assets_.sync_acl();
  }));
}

// Works as a toggle on the status the service itself reports, not on the cached one. No answer
// counts as 0, which like 1 (disconnected) goes on to start; 2 (connecting) or 3 (connected) stops
// the tunnel instead.
void LinuxTunnelManager::startTunnel(const QString& outbound) {
  QString failure;
  const auto current = call({{"call", "status"}}, 2s, &failure);
  const int now = current ? current->value("status").toInt() : 0;
  if (now != 0 && now != 1) {
    // A start while the tunnel runs stops it.
    stop_now();
    return;
  }
  const auto env = b_env();
  // Nothing can be started until set_b_env() has supplied the environment and configuration.
  if (!env) return;
  QString aclDir = assets_.aclDir().value_or(QString());
  const auto answer = call({{"call", "start"},
                            {"options", QJsonObject{{"env", env->env}, {"config", env->config},
                                                    {"outbound", outbound}}},
                            {"aclDir", aclDir}},
                           20s, &failure);
  if (!answer) {
    diagnostic("the tunnel did not start: " + failure);
    return;
  }
  take_status(*answer);
}

void LinuxTunnelManager::stop() {
  dispatcher_.global_async(pending_.wrap([this] { stop_now(); }));
}

void LinuxTunnelManager::stop_now() {
  QString failure;
  if (auto answer = call({{"call", "stop"}}, 5s, &failure)) {
    take_status(*answer);
  } else {
    diagnostic("stop: " + failure);
  }
}

// When the tunnel is not connected the message is dropped and reply is not called. Otherwise reply
// runs on the background queue, so a receiver that touches the UI must move to the main thread
// itself.
void LinuxTunnelManager::sendMessage(const QString& type, const QString& msg, MessageReply reply) {
  if (status() != status_connected) return;
  const QByteArray payload = msg.toUtf8();
  const QString message = QString::fromUtf8(
      QJsonDocument(QJsonObject{{"type", type}, {"msg", msg}}).toJson(QJsonDocument::Compact));
  // The service checks the size and digest of msg before it acts on it.
  QJsonObject request{{"call", "message"},
                      {"message", message},
                      {"size", static_cast<qint64>(payload.size())},
                      {"sha256", tunnel::digest(payload)}};
  dispatcher_.global_async(pending_.wrap([this, request, reply = std::move(reply)] {
    const auto answer = call(request, 10s);
    if (!reply) return;
    // A failed call and an answer without a text reply look the same to the receiver: nullopt.
    if (!answer || !answer->value("reply").isString()) return reply(std::nullopt);
    reply(QByteArray::fromBase64(answer->value("reply").toString().toLatin1()));
  }));
}

// Runs on the watcher thread until the pipe wakes it. Each round opens a watch connection, follows
// it until it breaks, clears the status and tries again after half a second.
void LinuxTunnelManager::watch_loop() {
  const QString waiting = QString::fromLatin1(tunnel::messages_waiting);
  for (;;) {
    auto first = socket_exchange(where_.socket_path, "{\"call\":\"watch\"}\n", Clock::now() + 2s,
                                 tunnel::max_line, true);
    if (first.kind == SocketExchange::Kind::answered) {
      take_status(QJsonDocument::fromJson(first.line).object(), true);
      // Texts may have waited while nobody watched.
      darwin_center_.post(waiting);
      // Events the service sent right behind its answer came in the same read.
      QByteArray buffer = first.rest;
      // Handles the complete lines and leaves an unfinished one for the next read: from "A\nB" it
      // takes A and keeps B.
      auto take_events = [&] {
        qsizetype end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          const auto event = QJsonDocument::fromJson(buffer.left(end)).object();
          buffer.remove(0, end + 1);
          if (event.value("event") == QLatin1String("status")) {
            take_status(event);
          } else if (event.value("event") == waiting) {
            darwin_center_.post(waiting);
          }
        }
      };
      take_events();
      bool open = true;
      while (open) {
        // Waits without limit on both the service and the wake pipe. The pipe is checked first, so
        // shutdown wins over events that are still unread.
        pollfd p[2] = {{first.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents != 0) {
          ::close(first.fd);
          return;
        }
        char chunk[4096];
        const ssize_t n = ::recv(first.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Zero means that the service closed the connection, and other errors end it too. Both
        // lead to lose_status() and a new connection.
        if (n <= 0) break;
        buffer.append(chunk, n);
        take_events();
        // Complete lines are gone by now, so this bounds a single unfinished line at 65536 bytes.
        if (buffer.size() > 64 * 1024) open = false;
      }
      ::close(first.fd);
    }
    lose_status();
    // Not reachable (not installed, restarting): look again shortly.
    pollfd w{wake_[0], POLLIN, 0};
    // Serves as the retry delay and the shutdown check at once: a timeout returns 0 and loops, a
    // written byte ends the thread immediately.
    if (::poll(&w, 1, 500) > 0) return;
  }
}

void LinuxTunnelManager::take_status(const QJsonObject& report, bool first) {
  // Reports without a numeric status change nothing.
  if (!report.value("status").isDouble()) return;
  std::lock_guard lock(status_lock_);
  // A start's answer may arrive after the watch connection already showed
  // what followed it ("connected" right after "connecting"): the count of
  // changes says which is newer.
  const qint64 changes = report.value("changes").toInteger(-1);
  // If the watch has shown status 3 with count 2, a late start answer with status 2 and count 1 is
  // dropped, as 1 < 2. An equal count is taken, and so is a report without a count, which reads as
  // -1.
  if (!first && changes >= 0 && changes < status_changes_) return;
  status_changes_ = changes;
  status_ = report.value("status").toInt(0);
}

// Resets the count along with the status, so the next report is accepted however low its count:
// after 7, a restarted service may begin at 0.
void LinuxTunnelManager::lose_status() {
  std::lock_guard lock(status_lock_);
  status_changes_ = -1;
  status_ = 0;
}

// The callbacks are copied into each queued block, but dispatcher and alerts are held by reference
// and must outlive this object and any block still queued.
ExtensionAlerts::ExtensionAlerts(platform::NotificationCenter& local_center,
                                 platform::Dispatcher& dispatcher, Alerts& alerts,
                                 std::function<void()> approve, std::function<void()> restart)
    : center_(local_center) {
  approval_ = center_.add_observer(QString::fromLatin1(ExtensionNeedsUserApproval),
                                   [&dispatcher, &alerts, approve](const QVariantMap&) {
                                     dispatcher.main_async([&alerts, approve] {
                                       // Answer 0 is the first button. Any other answer runs
                                       // nothing, and an empty callback is skipped.
                                       if (alerts.run(alert_text::extension_user_approval()) == 0 && approve) approve();
                                     });
                                   });
  reboot_ = center_.add_observer(QString::fromLatin1(ExtensionNeedsReboot),
                                 [&dispatcher, &alerts, restart](const QVariantMap&) {
                                   dispatcher.main_async([&alerts, restart] {
                                     if (alerts.run(alert_text::extension_reboot()) == 0 && restart) restart();
                                   });
                                 });
}

// Ends both subscriptions so that later posts no longer reach the captured references. An alert
// already queued on the main thread still runs.
ExtensionAlerts::~ExtensionAlerts() {
  center_.remove_observer(approval_);
  center_.remove_observer(reboot_);
}

}  // namespace zorvik
