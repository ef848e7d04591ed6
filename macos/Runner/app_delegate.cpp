/*
 * Keeps one instance running per user, puts the application in the tray and ends it in order. A
 * new start sends "show" over the instance socket; an "ok" means another instance has taken over,
 * otherwise this one listens there itself. The tray menu and logind's signal both lead to
 * quit_with_limit, which does the slow work in the background and returns to the main thread to
 * exit.
 */
#include "macos/Runner/app_delegate.hpp"

#include "macos/Runner/alerts.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QIcon>
#include <QLocalSocket>
#include <QLockFile>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <unistd.h>

namespace zorvik {
namespace {

constexpr int connect_limit_ms = 1000;
constexpr int answer_limit_ms = 2000;
constexpr int lock_limit_ms = 5000;

}  // namespace

QString default_instance_socket() {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QDir::tempPath();
  return dir + QStringLiteral("/zorvik-instance-%1.sock").arg(::getuid());
}

SingleInstance::SingleInstance(QString socket_path) : path_(std::move(socket_path)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // Data may arrive in pieces; a partial line waits for the next readyRead.
        if (!s->canReadLine()) return;
        if (s->readLine().trimmed() == "show") {
          // The answer is sent before the callback runs, so slow work in the callback does not use
          // up the other side's 2 s limit.
          s->write("ok\n");
          s->flush();
          if (on_hand_over_) on_hand_over_();
        }
        s->disconnectFromServer();
      });
    }
  });
}

// Blocks the calling thread for up to 1 s to connect, then up to 2 s for each later wait. It must
// not run on the thread that serves the same socket, because the answer comes from that thread's
// event loop.
bool SingleInstance::hand_over() const {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(connect_limit_ms)) return false;
  socket.write("show\n");
  if (!socket.waitForBytesWritten(answer_limit_ms)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(answer_limit_ms)) return false;
  }
  return socket.readLine().trimmed() == "ok";
}

SingleInstance::Claim SingleInstance::claim(std::function<void()> on_hand_over) {
  // Two starts at once must not both take the socket: the check and the
  // listen happen under one lock.
  QLockFile lock(path_ + ".lock");
  // With 0 a lock is not taken over merely for its age; one left by a dead process is still
  // recognized by its process id.
  lock.setStaleLockTime(0);
  const bool locked = lock.tryLock(lock_limit_ms);
  if (hand_over()) return Claim::handed_over;
  on_hand_over_ = std::move(on_hand_over);
  // Takes effect only when set before listen.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  // Nobody answered on the socket, so it is a leftover of an ended run.
  QLocalServer::removeServer(path_);
  if (!server_.listen(path_)) {
    qWarning("single instance: cannot listen on %s: %s", qPrintable(path_),
             qPrintable(server_.errorString()));
  }
  if (locked) lock.unlock();
  return Claim::first;
}

QIcon menu_icon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x2b, 0x6c, 0xf6));
  p.setPen(Qt::NoPen);
  p.drawEllipse(4, 4, 56, 56);
  p.setPen(QPen(Qt::white, 7));
  p.drawLine(20, 20, 44, 20);
  p.drawLine(44, 20, 20, 44);
  p.drawLine(20, 44, 44, 44);
  return QIcon(pixmap);
}

AppDelegate::AppDelegate(Services services) : s_(std::move(services)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  menu_ = std::make_unique<QMenu>();
  menu_->addAction(localized(QStringLiteral("显示主界面")), this, &AppDelegate::toggleMainWindow);
  menu_->addSeparator();
  QAction* quit = menu_->addAction(localized(QStringLiteral("退出")), this, &AppDelegate::quitApp);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

  status_item_ = std::make_unique<QSystemTrayIcon>(menu_icon());
  status_item_->setToolTip(QStringLiteral("Zorvik"));
  // The tray icon does not take ownership of the menu, so menu_ keeps it alive.
  status_item_->setContextMenu(menu_.get());
  connect(status_item_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Context) toggleMainWindow();
          });
  status_item_->show();

  // The slot is found by its text signature at run time, so prepareForShutdown must stay a slot
  // taking one bool.
  QDBusConnection::systemBus().connect(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForShutdown"), this,
      SLOT(prepareForShutdown(bool)));
}

void AppDelegate::toggleMainWindow() {
  if (s_.show_main_window) s_.show_main_window();
}

void AppDelegate::quitApp() { quit_with_limit(3); }

void AppDelegate::prepareForShutdown(bool starting) {
  if (starting) quit_with_limit(2);
}

void AppDelegate::quit_with_limit(int seconds) {
  // The first request wins and keeps its limit: a power-off during a menu quit still runs with 3
  // s, not 2.
  if (quitting_.exchange(true)) return;
  auto& dispatcher = s_.dispatcher;
  auto& tunnel = s_.tunnel;
  auto& helper = s_.helper;
  dispatcher.global_async([&dispatcher, &tunnel, &helper, seconds] {
    tunnel.stop();
    // The result changes nothing: the application ends either way.
    helper.disableProxy(seconds);
    dispatcher.main_async([] { QCoreApplication::exit(0); });
  });
}

}  // namespace zorvik
