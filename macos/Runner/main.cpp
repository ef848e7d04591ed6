// The host program: the main window with App loaded into it.
//
//   zorvik [--app <libzorvik_app.so>] [--snapshot <png> [--snapshot-timeout-ms <n>]] [App args]
//
// Environment for headless runs: ZORVIK_HELPER_ROOT (a folder the helper's
// and the tunnel service's installed files go under), ZORVIK_PKEXEC and
// ZORVIK_SYSTEMCTL (programs used in place of pkexec and systemctl),
// ZORVIK_TUNNEL_SOCKET (the tunnel service's socket).
//
// --snapshot waits (bounded) until the page's "statusText" changes, saves the
// window as a PNG, prints both texts and exits: 0 when the text changed.
#include "macos/ProxyHelper/helper_protocol.hpp"
#include "macos/Runner/alerts.hpp"
#include "macos/Runner/app_delegate.hpp"
#include "macos/Runner/helper_manager.hpp"
#include "macos/Runner/install_location.hpp"
#include "macos/Runner/main_window.hpp"
#include "macos/Runner/platform/app_group.hpp"
#include "macos/Runner/tunnel_manager.hpp"
#include "macos/Runner/platform/system_log.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QThreadPool>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Options {
  QString app_library;
  QString snapshot;
  int snapshot_timeout_ms = 15000;
  QStringList app_arguments;
};

Options parse(const QStringList& args) {
  Options o;
  o.app_library = QCoreApplication::applicationDirPath() + "/libzorvik_app.so";
  for (qsizetype i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--app" && i + 1 < args.size()) {
      o.app_library = args[++i];
    } else if (a == "--snapshot" && i + 1 < args.size()) {
      o.snapshot = args[++i];
    } else if (a == "--snapshot-timeout-ms" && i + 1 < args.size()) {
      o.snapshot_timeout_ms = args[++i].toInt();
    } else {
      o.app_arguments << a;
    }
  }
  return o;
}

// SIGTERM and SIGINT run the quit sequence, as the tray menu's quit does.
int signal_pipe[2] = {-1, -1};
void on_signal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

zorvik::HelperInstallation helper_installation() {
  auto where = zorvik::HelperInstallation::system_default(QCoreApplication::applicationDirPath() +
                                                          "/zorvik-proxy-helper");
  const QString root = qEnvironmentVariable("ZORVIK_HELPER_ROOT");
  if (!root.isEmpty()) {
    where.installed_path = root + where.installed_path;
    where.unit_dir = root + where.unit_dir;
  }
  if (qEnvironmentVariableIsSet("ZORVIK_PKEXEC")) where.pkexec = qEnvironmentVariable("ZORVIK_PKEXEC");
  if (qEnvironmentVariableIsSet("ZORVIK_SYSTEMCTL")) {
    where.systemctl = qEnvironmentVariable("ZORVIK_SYSTEMCTL");
  }
  return where;
}

zorvik::TunnelInstallation tunnel_installation() {
  auto where = zorvik::TunnelInstallation::system_default(QCoreApplication::applicationDirPath());
  const QString root = qEnvironmentVariable("ZORVIK_HELPER_ROOT");
  if (!root.isEmpty()) {
    where.installed_dir = root + where.installed_dir;
    where.unit_dir = root + where.unit_dir;
  }
  if (qEnvironmentVariableIsSet("ZORVIK_TUNNEL_SOCKET")) where.socket_path = qEnvironmentVariable("ZORVIK_TUNNEL_SOCKET");
  if (qEnvironmentVariableIsSet("ZORVIK_PKEXEC")) where.pkexec = qEnvironmentVariable("ZORVIK_PKEXEC");
  if (qEnvironmentVariableIsSet("ZORVIK_SYSTEMCTL")) where.systemctl = qEnvironmentVariable("ZORVIK_SYSTEMCTL");
  return where;
}

QString page_text(QQuickView& view) {
  auto* root = view.rootObject();
  return root != nullptr ? root->property("statusText").toString() : QString();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Zorvik"));
  QCoreApplication::setApplicationVersion(QStringLiteral(ZORVIK_VERSION));
  // The window's close button only hides it; the application stays.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  const Options options = parse(QCoreApplication::arguments());

  zorvik::QtAlerts alerts;
  zorvik::SingleInstance instance(zorvik::default_instance_socket());
  if (!zorvik::ensureInApplicationsFolder(QCoreApplication::applicationDirPath(), alerts,
                                          [&instance] { return instance.hand_over(); })) {
    return 0;
  }
  zorvik::MainVantelWindow* main_window = nullptr;
  auto show_main_window = [&main_window] {
    if (main_window == nullptr || main_window->view() == nullptr) return;
    main_window->view()->show();
    main_window->view()->raise();
    main_window->view()->requestActivate();
  };
  if (instance.claim(show_main_window) == zorvik::SingleInstance::Claim::handed_over) {
    std::puts("zorvik: handed over to the running instance");
    return 0;
  }

  zorvik::platform::QtDispatcher dispatcher;
  zorvik::platform::Syslog system_log;
  zorvik::platform::SettingsUserDefaults defaults;
  zorvik::LinuxHelperManager helper(helper_installation(), dispatcher, system_log, alerts,
                                    zorvik::maker_name());
  zorvik::LinuxTunnelManager tunnel(tunnel_installation(), QStringLiteral(ZORVIK_VERSION), dispatcher,
                                    system_log, zorvik::platform::NotificationCenter::default_center(),
                                    zorvik::platform::NotificationCenter::darwin_center(), defaults,
                                    zorvik::platform::app_group_container() + "/acl");
  zorvik::ExtensionAlerts extension_alerts(
      zorvik::platform::NotificationCenter::default_center(), dispatcher, alerts,
      [&tunnel, &dispatcher] { dispatcher.global_async([&tunnel] { tunnel.installSystemExtension(); }); },
      [] { QProcess::startDetached(QStringLiteral("systemctl"), {QStringLiteral("reboot")}); });
  zorvik::AppDelegate delegate({dispatcher, helper, tunnel, show_main_window});
  helper.set_quit([&delegate] { delegate.quitApp(); });

  // Settings left pointing at us by a run that did not end cleanly go back
  // before anything else is started.
  if (QFileInfo::exists(zorvik::helper::journal_path())) {
    const QString installed = helper_installation().installed_path;
    dispatcher.global_async([&helper, installed] {
      if (helper.disableProxy(2).is_success() || !QFileInfo::exists(installed)) return;
      QProcess::execute(installed, {QStringLiteral("--restore")});
    });
  }

  zorvik::MainVantelWindow window(zorvik::MainVantelWindow::Services{
      dispatcher, zorvik::platform::NotificationCenter::default_center(),
      zorvik::platform::NotificationCenter::darwin_center(), system_log, defaults, helper, tunnel,
      zorvik::FLogger::shared()});
  main_window = &window;
  window.set_quit([&delegate] { delegate.quitApp(); });
  if (!window.awakeFromNib(options.app_library, options.app_arguments)) {
    std::fprintf(stderr, "zorvik: %s\n", qPrintable(window.error()));
    return 1;
  }
  delegate.applicationDidFinishLaunching();

  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&delegate] {
      char c;
      while (::read(signal_pipe[0], &c, 1) > 0) {
      }
      delegate.quitApp();
    });
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
  }
  // App arranges the window through the window-manager plug-in and shows it
  // once it is ready; showing it here first would flash it at its old size.
  QQuickView& view = *window.view();

  if (options.snapshot.isEmpty()) {
    const int rc = app.exec();
    // The quit sequence's helper call ends before the helper goes away.
    QThreadPool::globalInstance()->waitForDone(5000);
    return rc;
  }

  const QString before = page_text(view);
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  int exit_code = 2;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const bool changed = page_text(view) != before;
    if (!changed && clock.elapsed() < options.snapshot_timeout_ms) return;
    poll.stop();
    // Let the changed text reach the scene before grabbing it.
    QTimer::singleShot(100, [&, changed] {
      const QString after = page_text(view);
      const QImage image = view.grabWindow();
      QDir().mkpath(QFileInfo(options.snapshot).absolutePath());
      const bool saved = !image.isNull() && image.save(options.snapshot, "PNG");
      std::printf("page text before: %s\npage text after: %s\nsnapshot: %s\n",
                  qPrintable(before), qPrintable(after), saved ? "saved" : "failed");
      std::fflush(stdout);
      exit_code = changed && saved ? 0 : 2;
      QCoreApplication::exit(exit_code);
    });
  });
  poll.start(50);
  app.exec();
  QThreadPool::globalInstance()->waitForDone(5000);
  return exit_code;
}
