// The host's tunnel manager driven from a script, for end-to-end runs
// against a tunnel service: the same requests and the same status tracking
// as the host program, without the window.
//
//   zorvik_tunnel_host_probe --socket PATH --env FILE --config FILE --outbound FILE [--acl DIR]
//
// Commands on standard input, one a line; each answers one line:
//   start        the host's start (set-up, then start) -> "status N"
//   wait N SECS  until the watched status is N       -> "status N" or "timeout N"
//   texts        the engine's waiting texts          -> "texts ..." (empty: "texts")
//   sync         the manual rule file marked changed, then the rule-file
//                sync as after a start               -> "synced" or "not synced"
//   stop         the host's stop                     -> "status N"
#include "macos/Runner/tunnel_manager.hpp"

#include "macos/Runner/platform/system_log.hpp"
#include "macos/Runner/platform/user_defaults.hpp"
#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>

namespace {

class NoLog final : public zorvik::platform::SystemLog {
 public:
  void log_default(const QString&) override {}
};

QString read_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
    std::exit(2);
  }
  return QString::fromUtf8(f.readAll());
}

void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  QString socket, env, config, outbound, acl;
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    const QString& key = args[i];
    const QString& value = args[i + 1];
    if (key == "--socket") socket = value;
    else if (key == "--env") env = read_text(value);
    else if (key == "--config") config = read_text(value);
    else if (key == "--outbound") outbound = read_text(value);
    else if (key == "--acl") acl = value;
    else return 2;
  }
  if (socket.isEmpty() || env.isEmpty() || config.isEmpty() || outbound.isEmpty()) {
    std::fprintf(stderr, "usage: %s --socket PATH --env FILE --config FILE --outbound FILE [--acl DIR]\n", argv[0]);
    return 2;
  }
  zorvik::TunnelInstallation where;
  where.socket_path = socket;
  zorvik::platform::QtDispatcher dispatcher;
  NoLog log;
  zorvik::platform::NotificationCenter local, darwin;
  zorvik::platform::MemoryUserDefaults defaults;
  zorvik::LinuxTunnelManager manager(where, QString(), dispatcher, log, local, darwin, defaults, acl);
  manager.set_b_env({env, config});

  std::string line;
  while (std::getline(std::cin, line)) {
    const QStringList words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) continue;
    if (words[0] == "start") {
      manager.startTunnel(outbound);
      say(QStringLiteral("status %1").arg(manager.status()));
    } else if (words[0] == "stop") {
      manager.stop_now();
      say(QStringLiteral("status %1").arg(manager.status()));
    } else if (words[0] == "wait" && words.size() == 3) {
      const int want = words[1].toInt();
      QElapsedTimer clock;
      clock.start();
      while (manager.status() != want && clock.elapsed() < words[2].toLongLong() * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
      }
      say(QStringLiteral("%1 %2").arg(manager.status() == want ? "status" : "timeout").arg(manager.status()));
    } else if (words[0] == "sync") {
      defaults.set_bool(QStringLiteral("sync_acl_manual"), true);
      manager.assets().sync_acl();
      QElapsedTimer clock;
      clock.start();
      while (defaults.bool_for_key(QStringLiteral("sync_acl_manual")) && clock.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
      }
      say(defaults.bool_for_key(QStringLiteral("sync_acl_manual")) ? QStringLiteral("not synced")
                                                                   : QStringLiteral("synced"));
    } else if (words[0] == "texts") {
      auto got = std::make_shared<std::promise<QString>>();
      auto future = got->get_future();
      manager.sendMessage("fetchMessages", "", [got](std::optional<QByteArray> data) {
        got->set_value(data ? QString::fromUtf8(*data) : QString());
      });
      if (manager.status() != zorvik::tunnel::status_connected ||
          future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        say(QStringLiteral("texts"));
      } else {
        say(("texts " + future.get()).trimmed());
      }
    } else {
      say(QStringLiteral("unknown command"));
    }
  }
  return 0;
}
