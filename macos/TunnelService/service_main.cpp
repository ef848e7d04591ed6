// The tunnel service (a systemd system unit, CAP_NET_ADMIN): the tun device,
// the engine running on it and the routing into it, for the host.
//
//   zorvik-tunnel-service [--socket <path>] [--state-dir <dir>] [--allow-uid <uid>]...
//                         [--device <name>] [--table <n>] [--mark <n>] [--priority <n>]
//   zorvik-tunnel-service --restore [--state-dir <dir>]   put routing back, exit
#include "macos/TunnelService/routing.hpp"
#include "macos/TunnelService/tunnel_service.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Carries signals into the Qt event loop: on_signal() writes a byte to the second end, and the
// notifier set up in main() watches the first.
int signal_pipe[2] = {-1, -1};
// Only write() is called here, since a signal handler may use just async-signal-safe functions;
// the real shutdown work runs later in the event loop.
void on_signal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

// Follows systemd's socket activation: passed descriptors start at 3, and LISTEN_PID must name
// this process, so variables inherited from a parent are ignored. The result -1 makes listen()
// create the socket by path instead.
int inherited_socket() {
  const QByteArray pid = qgetenv("LISTEN_PID");
  const QByteArray fds = qgetenv("LISTEN_FDS");
  if (pid.isEmpty() || fds.toInt() < 1 || pid.toLongLong() != ::getpid()) return -1;
  return 3;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--socket <path>] [--state-dir <dir>] [--allow-uid <uid>]... [--device <name>]\n"
               "       [--table <n>] [--mark <n>] [--priority <n>] [--restore]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  zorvik::tunnel::ServiceOptions options;
  options.version = QStringLiteral(ZORVIK_VERSION);
  bool restore_only = false;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    // --restore is the one option without a value; any other argument in last place leads to the
    // usage text and exit code 2.
    const bool has_value = i + 1 < args.size();
    bool ok = true;
    if (a == "--restore") {
      restore_only = true;
    } else if (!has_value) {
      return usage(argv[0]);
    } else if (a == "--socket") {
      options.socket_path = args[++i];
    } else if (a == "--state-dir") {
      options.state_dir = args[++i];
    } else if (a == "--allow-uid") {
      options.allowed_uids.insert(args[++i].toUInt(&ok));
    } else if (a == "--device") {
      options.route.device = args[++i];
    } else if (a == "--table") {
      // Base 0 takes the notation from the prefix: "0x7a56" and "31318" give the same number,
      // while a leading 0 means octal.
      options.route.table = args[++i].toUInt(&ok, 0);
    } else if (a == "--mark") {
      options.route.mark = args[++i].toUInt(&ok, 0);
    } else if (a == "--priority") {
      options.route.priority = args[++i].toUInt(&ok, 0);
    } else {
      return usage(argv[0]);
    }
    if (!ok) return usage(argv[0]);
  }

  zorvik::tunnel::ProcessRunner runner;
  if (restore_only) {
    // The journal path must equal the one TunnelService builds from its state folder, so --restore
    // needs the same --state-dir as the run it cleans up after.
    zorvik::tunnel::TunnelRouting routing(options.route, runner, options.state_dir + "/routing.journal");
    if (auto err = routing.restore()) {
      std::fprintf(stderr, "%s: restore failed: %s\n", zorvik::tunnel::label, qPrintable(*err));
      return 1;
    }
    return 0;
  }

  zorvik::tunnel::TunnelService service(options, runner);
  // A journal at start means a run ended without putting routing back.
  if (auto err = service.restore_leftovers()) {
    // Not fatal: the service still listens, and start() tries the restore again and refuses to run
    // the tunnel while it fails.
    std::fprintf(stderr, "%s: restore failed: %s\n", zorvik::tunnel::label, qPrintable(*err));
  }
  if (auto err = service.listen(inherited_socket())) {
    std::fprintf(stderr, "%s: %s\n", zorvik::tunnel::label, qPrintable(*err));
    return 1;
  }
  QSocketNotifier* notifier = nullptr;
  // Non-blocking at both ends: the draining read loop below stops once the pipe is empty, and a
  // full pipe cannot block the handler.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, [&service] {
      char c;
      while (::read(signal_pipe[0], &c, 1) > 0) {
      }
      // Runs before exit() so the routing is put back while the service and its runner still
      // exist.
      service.shutdown();
      QCoreApplication::exit(0);
    });
    // Installed only once the pipe and its notifier exist, so the handler has a valid descriptor
    // to write to.
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
  }
  std::printf("%s: listening on %s\n", zorvik::tunnel::label, qPrintable(options.socket_path));
  std::fflush(stdout);
  return app.exec();
}
