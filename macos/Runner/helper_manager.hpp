// The host's side of the proxy helper on Linux: the calls over the helper's
// Unix socket with their time limits, and installing, updating and removing
// the helper through pkexec.
#pragma once

#include "macos/Runner/alerts.hpp"
#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/system_log.hpp"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>

namespace zorvik {

enum class DaemonInstallResult { blessError, success, authorizationFail, getAdminFail };

// Where the helper lives once installed, and the programs that install it.
struct HelperInstallation {
  QString bundled_helper;  // the helper program shipped beside the host
  QString installed_path;  // the installed helper executable
  QString unit_dir;        // systemd's folder of user units for every user
  QString socket_path;     // the helper's socket in the runtime folder
  QString pkexec = QStringLiteral("pkexec");
  QString systemctl = QStringLiteral("systemctl");
  std::chrono::milliseconds remove_pause = std::chrono::seconds(5);

  // The installed layout under `prefix` (normally "/usr/local" and "/etc").
  static HelperInstallation system_default(const QString& bundled_helper);
};

class LinuxHelperManager final : public PrivilegedHelperManager {
 public:
  LinuxHelperManager(HelperInstallation where, platform::Dispatcher& dispatcher,
                     platform::SystemLog& log, Alerts& alerts, QString company);
  ~LinuxHelperManager() override;

  bool checkHelperInstall() override;
  HelperCallResult ping(int timeout_seconds) override;
  HelperCallResult enableProxy(int http_port, int socks_port, int timeout_seconds) override;
  HelperCallResult disableProxy(int timeout_seconds) override;
  void showHelperBrokenAlert(const QString& detail) override;

  DaemonInstallResult installHelperDaemon();
  void removeInstallHelper();
  void reinstallHelper();
  // Runs `script` as root through pkexec, the script on standard input.
  // The exit status (-1 when pkexec did not run or finish).
  int runScriptWithRootPermission(const QString& script);

  QString install_script() const;
  QString remove_script() const;
  // Drops the connection that holds the proxy set.
  void resetConnection();

  // Called (main thread) when the user declines the install.
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }

 private:
  // One request and its answer, within `timeout_seconds` all told. With
  // `keep` the connection stays open after a successful answer: the helper
  // puts the settings back when it closes.
  HelperCallResult callHelper(int timeout_seconds, const QJsonObject& request, bool keep = false,
                              QJsonObject* answer = nullptr);
  void run_user_systemctl(const QStringList& args);

  HelperInstallation where_;
  platform::Dispatcher& dispatcher_;
  platform::SystemLog& log_;
  Alerts& alerts_;
  QString company_;
  std::function<void()> quit_;
  std::mutex connection_lock_;
  int connection_ = -1;  // the socket of the last successful enableProxy
};

// One request line over a Unix socket and its answer line, all within
// `deadline`. With `keep_open` an answered exchange leaves the socket open
// in `fd` for the caller to close.
struct SocketExchange {
  enum class Kind { answered, failed, timeout } kind = Kind::failed;
  QString text;     // why it failed
  QByteArray line;  // the answer, without its line feed
  QByteArray rest;  // what came after that line in the same reads (kept open: the next lines)
  int fd = -1;
};
SocketExchange socket_exchange(const QString& path, const QByteArray& request,
                               std::chrono::steady_clock::time_point deadline, qint64 max_line,
                               bool keep_open = false);

// Runs `script` as root through `pkexec` (/bin/sh reading the script on its
// standard input). The exit status; -1 when pkexec did not run or finish.
int run_root_script(const QString& pkexec, const QString& script, platform::SystemLog& log);

// The maker's company name shown in the helper alert.
QString maker_name();

// The bypass list sent with enableProxy, in order.
QStringList proxy_ignore_list();

}  // namespace zorvik
