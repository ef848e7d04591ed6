// The host program: the main window with App loaded into it.
//
//   zorvik [--app <libzorvik_app.so>] [--snapshot <png> [--snapshot-timeout-ms <n>]] [App args]
//
// --snapshot waits (bounded) until the page's "statusText" changes, saves the
// window as a PNG, prints both texts and exits: 0 when the text changed.
#include "macos/Runner/main_window.hpp"
#include "macos/Runner/platform/system_log.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>
#include <memory>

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

QString page_text(QQuickView& view) {
  auto* root = view.rootObject();
  return root != nullptr ? root->property("statusText").toString() : QString();
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Zorvik"));
  QCoreApplication::setApplicationVersion(QStringLiteral(ZORVIK_VERSION));
  // The window's close button only hides it; the application stays.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  const Options options = parse(QCoreApplication::arguments());

  zorvik::platform::QtDispatcher dispatcher;
  zorvik::platform::Syslog system_log;
  zorvik::platform::SettingsUserDefaults defaults;
  zorvik::NoSystemProxyHelper helper;
  zorvik::NoTunnelManager tunnel;

  zorvik::MainVantelWindow window(zorvik::MainVantelWindow::Services{
      dispatcher, zorvik::platform::NotificationCenter::default_center(),
      zorvik::platform::NotificationCenter::darwin_center(), system_log, defaults, helper, tunnel,
      zorvik::FLogger::shared()});
  if (!window.awakeFromNib(options.app_library, options.app_arguments)) {
    std::fprintf(stderr, "zorvik: %s\n", qPrintable(window.error()));
    return 1;
  }
  // App arranges the window through the window-manager plug-in and shows it
  // once it is ready; showing it here first would flash it at its old size.
  QQuickView& view = *window.view();

  if (options.snapshot.isEmpty()) return app.exec();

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
  return exit_code;
}
