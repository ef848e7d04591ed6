// The application shell: one instance per user, the tray icon with its menu,
// the quit sequence and the reaction to the computer shutting down.
#pragma once

#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace zorvik {

// The single-instance rule over a local socket named for the user.
class SingleInstance final : public QObject {
 public:
  enum class Claim { first, handed_over };
  explicit SingleInstance(QString socket_path);
  // Hands over to a running instance (which shows its window) or, when none
  // answers, becomes the one that later starts hand over to. A running
  // instance is never ended or displaced while it answers.
  Claim claim(std::function<void()> on_hand_over);
  // Only asks a running instance to show itself; true when one answered.
  bool hand_over() const;

 private:
  QString path_;
  QLocalServer server_;
  std::function<void()> on_hand_over_;
};

QString default_instance_socket();

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  struct Services {
    platform::Dispatcher& dispatcher;
    PrivilegedHelperManager& helper;
    TunnelManager& tunnel;
    std::function<void()> show_main_window;
  };
  explicit AppDelegate(Services services);
  ~AppDelegate() override;

  // Builds the tray icon and menu and watches for shutdown.
  void applicationDidFinishLaunching();
  void toggleMainWindow();
  // The one way out that turns the system proxy off: stops the tunnel, asks
  // the helper to turn the proxy off (3 s), then ends the application.
  void quitApp();
  QMenu* menu() const { return menu_.get(); }
  bool quitting() const { return quitting_; }

 public slots:
  // logind's PrepareForShutdown: the quit sequence with the 2 s limit.
  void prepareForShutdown(bool starting);

 private:
  void quit_with_limit(int seconds);

  Services s_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> status_item_;
  std::atomic<bool> quitting_{false};
};

// The tray icon's picture.
QIcon menu_icon();

}  // namespace zorvik
