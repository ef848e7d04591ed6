// The proxy helper: points the user's desktop proxy settings at the local
// proxy for the host, and puts them back.
//
//   zorvik-proxy-helper [--socket <path>]   serve (or on a socket from systemd)
//   zorvik-proxy-helper --restore           put journalled settings back, exit
#include "macos/ProxyHelper/desktop_proxy.hpp"
#include "macos/ProxyHelper/helper_protocol.hpp"
#include "macos/ProxyHelper/helper_server.hpp"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// The listening socket systemd passed, if any (socket activation).
int inherited_socket() {
  const QByteArray pid = qgetenv("LISTEN_PID");
  const QByteArray fds = qgetenv("LISTEN_FDS");
  if (pid.isEmpty() || fds.toInt() < 1 || pid.toLongLong() != ::getpid()) return -1;
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  QString socket = zorvik::helper::socket_path();
  bool restore_only = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (args[i] == "--restore") {
      restore_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--socket <path>] [--restore]\n", argv[0]);
      return 2;
    }
  }

  zorvik::helper::DesktopProxy proxy(zorvik::helper::journal_path(),
                                     zorvik::helper::default_kioslaverc());
  // A journal at start means the settings were left set when the helper (or
  // the computer) stopped: no host holds them any more.
  if (proxy.has_journal()) {
    if (auto err = proxy.restore({1088, 1086, {}})) {
      std::fprintf(stderr, "%s: restore failed: %s\n", zorvik::helper::label, qPrintable(*err));
      if (restore_only) return 1;
    }
  }
  if (restore_only) return 0;

  zorvik::helper::HelperServer server(proxy);
  if (auto err = server.listen(socket, inherited_socket())) {
    std::fprintf(stderr, "%s: %s\n", zorvik::helper::label, qPrintable(*err));
    return 1;
  }
  return app.exec();
}
