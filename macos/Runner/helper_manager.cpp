/*
 * Manages the privileged proxy helper: installs and removes it through a root shell script run by
 * pkexec, and calls it over a Unix socket. A call sends one line of compact JSON and reads one
 * line back, all under a single deadline. Calls open a connection each; the one from enableProxy
 * is kept in connection_, guarded by connection_lock_, until it is replaced or reset. Installing
 * takes two steps, since root puts the files in place but the user's own systemd manager has to
 * load and start the socket.
 */
#include "macos/Runner/helper_manager.hpp"

#include "macos/ProxyHelper/helper_protocol.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ZORVIK_PROXY_BYPASS_HOSTS
// A comma-separated list that the build can supply; proxy_ignore_list adds its entries to the
// fixed ones.
#define ZORVIK_PROXY_BYPASS_HOSTS ""
#endif

namespace zorvik {
namespace {

using Clock = std::chrono::steady_clock;

// Bounded waits for the programs run around pkexec (the password prompt
// itself has no limit: the user answers it).
constexpr int systemctl_limit_ms = 10000;

// Clamped at 0 because poll() takes a negative timeout as no limit, which would turn a passed
// deadline into an endless wait.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Makes the text one literal shell word. A single quote cannot be escaped inside single quotes, so
// the word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
QString sh_quote(const QString& text) {
  QString out = text;
  out.replace("'", "'\\''");
  return "'" + out + "'";
}

}  // namespace

namespace {
using Exchange = SocketExchange;

// Writes the request, then reads up to the first newline, polling before each step because the
// descriptor is non-blocking. The deadline spans both halves, so a slow write leaves less time for
// the answer. The descriptor stays open on every path; closing it is up to socket_exchange.
Exchange exchange(int fd, const QByteArray& request, Clock::time_point deadline, qint64 max_line) {
  qsizetype sent = 0;
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return {Exchange::Kind::timeout, {}, {}};
    if (r < 0 && errno == EINTR) continue;
    // A send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a signal that would end the process.
    const ssize_t n = r > 0 ? ::send(fd, request.constData() + sent, request.size() - sent, MSG_NOSIGNAL) : -1;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {Exchange::Kind::failed, QStringLiteral("cannot write to the socket: ") + std::strerror(errno), {}};
    }
    sent += n;
  }
  QByteArray in;
  while (!in.contains('\n')) {
    // Tested before each read, so an answer without a newline stops growing at no more than
    // max_line + 4096 bytes.
    if (in.size() > max_line) return {Exchange::Kind::failed, QStringLiteral("the answer is too long"), {}};
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return {Exchange::Kind::timeout, {}, {}};
    if (r < 0 && errno == EINTR) continue;
    char buf[4096];
    const ssize_t n = r > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    if (n == 0) return {Exchange::Kind::failed, QStringLiteral("the other end closed the connection"), {}};
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {Exchange::Kind::failed, QStringLiteral("cannot read from the socket: ") + std::strerror(errno), {}};
    }
    in.append(buf, n);
  }
  const qsizetype end = in.indexOf('\n');
  // Bytes that came after the newline are handed back separately, so they are not lost to a caller
  // that keeps the connection.
  return {Exchange::Kind::answered, {}, in.left(end), in.mid(end + 1)};
}

}  // namespace

SocketExchange socket_exchange(const QString& path, const QByteArray& request,
                               Clock::time_point deadline, qint64 max_line, bool keep_open) {
  const QByteArray raw = QFile::encodeName(path);
  sockaddr_un addr{};
  // With >= one byte stays free for the terminating zero, which the zeroed addr supplies. On Linux
  // sun_path has 108 bytes, so 107 is the longest path accepted.
  if (raw.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) {
    return {SocketExchange::Kind::failed, QStringLiteral("the socket path is too long"), {}};
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, raw.constData(), raw.size());
  // SOCK_CLOEXEC keeps the socket out of pkexec, systemctl and other programs started later.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {SocketExchange::Kind::failed, QStringLiteral("cannot make a socket: ") + std::strerror(errno), {}};
  // A Unix socket connects at once or fails at once (a full backlog says
  // EAGAIN, which counts as no answer).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may change errno.
    const int e = errno;
    ::close(fd);
    // callHelper looks for the words "cannot connect" to reword this message, so the two must
    // change together.
    return {SocketExchange::Kind::failed, QStringLiteral("cannot connect: ") + std::strerror(e), {}};
  }
  auto result = exchange(fd, request, deadline, max_line);
  // Only an answered exchange passes the open descriptor on, and the caller must then close it. In
  // the other cases it is closed here.
  if (keep_open && result.kind == SocketExchange::Kind::answered) {
    result.fd = fd;
  } else {
    ::close(fd);
  }
  return result;
}

// Blocks the calling thread until the script ends, password prompt included. Returns the exit
// code, or -1 when pkexec did not start or did not exit normally.
int run_root_script(const QString& pkexec, const QString& script, platform::SystemLog& log) {
  QProcess p;
  p.start(pkexec, {QStringLiteral("/bin/sh"), QStringLiteral("-s")});
  if (!p.waitForStarted(systemctl_limit_ms)) {
    log.log_default(QStringLiteral("pkexec failed: ") + p.errorString());
    return -1;
  }
  // The script goes on standard input: nothing of it lies in a file that
  // another process could change before root runs it.
  p.write(script.toUtf8());
  p.write("\n");
  // The shell reads its commands from standard input and ends at end of file; with the channel
  // left open it would wait for more, and the wait below would not return.
  p.closeWriteChannel();
  // pkexec waits for the user's password: no time limit of ours applies.
  p.waitForFinished(-1);
  const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
  log.log_default(QStringLiteral("pkexec result: %1%2").arg(code).arg(err.isEmpty() ? "" : " " + err));
  return code;
}

QString maker_name() { return QStringLiteral(ZORVIK_MAKER_NAME); }

QStringList proxy_ignore_list() {
  QStringList list{"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "127.0.0.1", "localhost",
                   "*.local"};
  // Empty parts are skipped, so "a,,b" adds two entries. Spaces around an entry are not trimmed.
  list << QString::fromUtf8(ZORVIK_PROXY_BYPASS_HOSTS).split(',', Qt::SkipEmptyParts);
  return list;
}

// Sets just these four paths; the remaining fields keep the defaults of HelperInstallation.
HelperInstallation HelperInstallation::system_default(const QString& bundled_helper) {
  HelperInstallation w;
  w.bundled_helper = bundled_helper;
  w.installed_path = QStringLiteral("/usr/local/libexec/zorvik/") + helper::label;
  w.unit_dir = QStringLiteral("/etc/systemd/user");
  w.socket_path = helper::socket_path();
  return w;
}

LinuxHelperManager::LinuxHelperManager(HelperInstallation where, platform::Dispatcher& dispatcher,
                                       platform::SystemLog& log, Alerts& alerts, QString company)
    : where_(std::move(where)), dispatcher_(dispatcher), log_(log), alerts_(alerts),
      company_(std::move(company)) {}

LinuxHelperManager::~LinuxHelperManager() { resetConnection(); }

// Takes the descriptor out under the lock and closes it after releasing it, so no two threads
// close the same one. Without a kept connection it does nothing.
void LinuxHelperManager::resetConnection() {
  int fd = -1;
  {
    std::lock_guard lock(connection_lock_);
    std::swap(fd, connection_);
  }
  if (fd >= 0) ::close(fd);
}

// Sends one request and sorts the outcome into success, timeout or failure. It asks
// socket_exchange to leave the connection open, so once an answer has arrived every return path
// here has to close or store the descriptor. answer is filled in on success only and stays
// untouched otherwise.
HelperCallResult LinuxHelperManager::callHelper(int timeout_seconds, const QJsonObject& request,
                                                bool keep, QJsonObject* answer) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  const auto result =
      socket_exchange(where_.socket_path, QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n',
                      deadline, helper::max_line, true);
  const int fd = result.fd;
  if (result.kind != SocketExchange::Kind::answered) {
    if (result.kind == SocketExchange::Kind::timeout) return HelperCallResult::timeout();
    // A socket nobody listens on: the helper cannot be reached.
    return HelperCallResult::failed(result.text.startsWith("cannot connect")
                                        ? QString(result.text).replace("cannot connect", "cannot reach the helper")
                                        : result.text);
  }
  const auto doc = QJsonDocument::fromJson(result.line);
  if (!doc.isObject()) {
    ::close(fd);
    return HelperCallResult::failed(QStringLiteral("the helper's answer is not readable"));
  }
  const auto obj = doc.object();
  // An answer that carries an error is a failure, shown with its text.
  if (obj.contains("error")) {
    ::close(fd);
    return HelperCallResult::failed(obj.value("error").toString());
  }
  if (answer != nullptr) *answer = obj;
  if (keep) {
    // After the swap old holds the previously kept descriptor, or -1 if there was none. The new
    // connection is thus in place before the earlier one is closed.
    int old = fd;
    {
      std::lock_guard lock(connection_lock_);
      std::swap(old, connection_);
    }
    if (old >= 0) ::close(old);
  } else {
    ::close(fd);
  }
  return HelperCallResult::success();
}

// Success means more than a reachable helper: its version must equal the one this program was
// built with, so a newer helper fails as well. A missing version is reported as "unknown".
HelperCallResult LinuxHelperManager::ping(int timeout_seconds) {
  QJsonObject answer;
  auto result = callHelper(timeout_seconds, {{"call", "getVersion"}}, false, &answer);
  if (!result.is_success()) return result;
  const QString version = answer.value("version").toString();
  if (version != QLatin1String(helper::version)) {
    return HelperCallResult::failed(QStringLiteral("the helper is version %1, this Zorvik needs %2")
                                        .arg(version.isEmpty() ? QStringLiteral("unknown") : version,
                                             QLatin1String(helper::version)));
  }
  return result;
}

// Passing true for keep holds this connection open after the answer. It ends with a successful
// disableProxy, a later enableProxy, an install or removal, or the manager itself.
HelperCallResult LinuxHelperManager::enableProxy(int http_port, int socks_port, int timeout_seconds) {
  QJsonArray ignore;
  for (const auto& entry : proxy_ignore_list()) ignore.append(entry);
  return callHelper(timeout_seconds,
                    {{"call", "enableProxy"},
                     {"port", http_port},
                     {"socksPort", socks_port},
                     {"pac", QJsonValue::Null},
                     {"filterInterface", true},
                     {"ignoreList", ignore}},
                    true);
}

// Goes over a connection of its own. The one kept by enableProxy is dropped only on success, so a
// failed call leaves it as it was.
HelperCallResult LinuxHelperManager::disableProxy(int timeout_seconds) {
  auto result = callHelper(timeout_seconds, {{"call", "disableProxy"}, {"filterInterface", true}});
  if (result.is_success()) resetConnection();
  return result;
}

// Looks only for the installed file, not its version or whether it answers. The result is what was
// found at the start: false is returned even if the user agrees and the installation succeeds. On
// the main thread the alert is finished before the return; from another thread it is only queued,
// and the manager must still exist when it runs.
bool LinuxHelperManager::checkHelperInstall() {
  const bool installed = QFileInfo::exists(where_.installed_path);
  log_.log_default(QStringLiteral("check result: ") + (installed ? "installed" : "noFound"));
  if (installed) return true;
  log_.log_default(QStringLiteral("need to install helper"));
  auto step = [this] {
    // Button 0 installs. Any other answer ends the program, through quit_ if one is set.
    if (alerts_.run(alert_text::install_helper()) == 0) {
      installHelperDaemon();
    } else if (quit_) {
      quit_();
    } else {
      QCoreApplication::exit(0);
    }
  };
  if (dispatcher_.on_main_thread()) {
    step();
  } else {
    dispatcher_.main_async(step);
  }
  return false;
}

// Builds the script that root runs. "set -eu" stops it at the first failing command, so exit code
// 0 means that each step worked. The quoted 'UNIT' marker keeps the shell from expanding anything
// in the unit text, and systemd itself replaces %t with the user's runtime folder. Enabling comes
// last because it needs the unit files. --global covers the users' later sessions but starts
// nothing now, which is why installHelperDaemon restarts the socket afterwards.
QString LinuxHelperManager::install_script() const {
  const QString label = helper::label;
  const QString unit_dir = where_.unit_dir;
  QStringList s;
  s << "set -eu"
    << "install -D -m 0755 " + sh_quote(where_.bundled_helper) + " " + sh_quote(where_.installed_path)
    << "mkdir -p " + sh_quote(unit_dir)
    << "cat > " + sh_quote(unit_dir + "/" + label + ".socket") + " <<'UNIT'"
    << "[Unit]" << "Description=Zorvik proxy helper socket" << "" << "[Socket]"
    << "ListenStream=%t/" + label + ".sock" << "SocketMode=0600" << "" << "[Install]"
    << "WantedBy=sockets.target" << "UNIT"
    << "cat > " + sh_quote(unit_dir + "/" + label + ".service") + " <<'UNIT'"
    << "[Unit]" << "Description=Zorvik proxy helper" << "Requires=" + label + ".socket" << ""
    << "[Service]" << "ExecStart=" + where_.installed_path << "UNIT"
    << sh_quote(where_.systemctl) + " --global enable " + label + ".socket";
  return s.join('\n');
}

// Disables the socket while its unit file is still there, then deletes the files. "|| true" and
// the missing "set -e" let the deletion go on when nothing was enabled, and rm -f accepts files
// that are already gone.
QString LinuxHelperManager::remove_script() const {
  const QString label = helper::label;
  return QStringList{
      sh_quote(where_.systemctl) + " --global disable " + label + ".socket || true",
      "rm -f " + sh_quote(where_.unit_dir + "/" + label + ".socket") + " " +
          sh_quote(where_.unit_dir + "/" + label + ".service"),
      "rm -f " + sh_quote(where_.installed_path)}
      .join('\n');
}

int LinuxHelperManager::runScriptWithRootPermission(const QString& script) {
  return run_root_script(where_.pkexec, script, log_);
}

// Runs as the user, without pkexec, since it addresses that user's service manager. A program that
// hangs is killed after 10 seconds, and no failure is reported to the caller.
void LinuxHelperManager::run_user_systemctl(const QStringList& args) {
  QProcess p;
  p.start(where_.systemctl, QStringList{"--user"} + args);
  if (p.waitForStarted(systemctl_limit_ms) && !p.waitForFinished(systemctl_limit_ms)) {
    p.kill();
    p.waitForFinished(1000);
  }
}

// Checks the bundled program first, so the user is not asked for a password when there is nothing
// to install. A declined or refused authorization is kept apart from a script that failed. The
// kept connection is dropped whatever the result.
DaemonInstallResult LinuxHelperManager::installHelperDaemon() {
  log_.log_default(QStringLiteral("[XXX] installHelperDaemon"));
  DaemonInstallResult result = DaemonInstallResult::success;
  if (!QFileInfo(where_.bundled_helper).isExecutable()) {
    log_.log_default(QStringLiteral("helper program missing: ") + where_.bundled_helper);
    result = DaemonInstallResult::blessError;
  } else {
    const int code = runScriptWithRootPermission(install_script());
    // pkexec: 126 the user dismissed the prompt, 127 not authorized.
    if (code == 126 || code == 127) {
      result = DaemonInstallResult::authorizationFail;
    } else if (code != 0) {
      result = DaemonInstallResult::blessError;
    } else {
      // The user's own service manager picks the new units up.
      run_user_systemctl({"daemon-reload"});
      // Must follow daemon-reload, or the manager would not know the new unit. restart also
      // replaces a socket still running from an earlier installation.
      run_user_systemctl({"restart", QString(helper::label) + ".socket"});
    }
  }
  resetConnection();
  return result;
}

void LinuxHelperManager::removeInstallHelper() {
  const QString label = helper::label;
  // Both units are stopped in one command: with the socket still listening, the next connection
  // would start the service again.
  run_user_systemctl({"stop", label + ".socket", label + ".service"});
  runScriptWithRootPermission(remove_script());
  run_user_systemctl({"daemon-reload"});
  resetConnection();
  // Holds up the calling thread for the configured pause, so that a reinstall does not follow at
  // once.
  QThread::msleep(static_cast<unsigned long>(where_.remove_pause.count()));
}

// Removal and installation each run pkexec, so the user can be asked for the password twice.
void LinuxHelperManager::reinstallHelper() {
  removeInstallHelper();
  const auto result = installHelperDaemon();
  log_.log_default(QStringLiteral("reinstall result: %1").arg(static_cast<int>(result)));
}

// The button index picks the remedy: 0 opens the autostart folder, 1 reinstalls before returning,
// and any other answer changes nothing.
void LinuxHelperManager::showHelperBrokenAlert(const QString& detail) {
  switch (alerts_.run(alert_text::helper_broken(company_, detail))) {
    case 0:
      // The desktop's list of programs started with the session.
      QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::homePath() + "/.config/autostart"));
      break;
    case 1:
      reinstallHelper();
      break;
    default:
      break;
  }
}

}  // namespace zorvik
