/*
 * Ties the window, the channels and App's library into one host object. awakeFromNib() builds the
 * view, the event handler, the channels and the plug-in registry, and only then loads App and
 * calls its start function with this object as its host. From there App looks up the channels by
 * name, and its method calls arrive in handleBridgeCall(). Closing the window without a tray and
 * App's own exit both end in quit().
 */
#include "macos/Runner/main_window.hpp"

#include "ffi/macos/zorvik_package.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QQuickView>
#include <QStandardPaths>
#include <QSystemTrayIcon>

namespace zorvik {
namespace {

// Closing the window hides it while a tray icon can bring it back; the
// engine and the channels stay alive. Without a tray it quits.
class HidingView final : public QQuickView {
 public:
  explicit HidingView(std::function<void()> quit) : quit_(std::move(quit)) {}

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Close) {
      e->ignore();
      hide();
      if (!QSystemTrayIcon::isSystemTrayAvailable() && quit_) quit_();
      // The close counts as handled here, so QQuickView never sees it.
      return true;
    }
    return QQuickView::event(e);
  }

 private:
  std::function<void()> quit_;
};

}  // namespace

MainVantelWindow::MainVantelWindow(Services services)
    : s_(services),
      bridge_(BridgeHandler::Services{services.helper, services.tunnel, services.defaults,
                                      services.logger, services.dispatcher,
                                      services.system_log}) {}

MainVantelWindow::~MainVantelWindow() {
  // Comes first, so engine output stops before the view and the channels go.
  ZorvikPackage::unregist_out_callback();
  // App's objects live in the view; they go before the channels they use.
  view_.reset();
  // Null when awakeFromNib() was never called.
  if (event_channel_) event_channel_->cancel();
}

bool MainVantelWindow::awakeFromNib(const QString& app_library, const QStringList& app_arguments) {
  view_ = std::make_unique<HidingView>([this] { quit(); });
  view_->setTitle(QStringLiteral("Zorvik"));
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  event_handler_ = std::make_shared<EventHandler>(s_.dispatcher, s_.tunnel, s_.local_center,
                                                  s_.darwin_center);

  method_channel_ = std::make_unique<HostMethodChannel>(bridge_channel, s_.dispatcher);
  event_channel_ = std::make_unique<HostEventChannel>(event_channel_name, s_.dispatcher);
  event_channel_->set_stream_handler(event_handler_);
  method_channel_->set_handler([this](const embedding::MethodCall& call,
                                      const embedding::ReplyFn& reply) {
    handleBridgeCall(call, reply);
  });

  preferences_ = std::make_unique<SettingsPreferences>(
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
      "/zorvik/preferences.ini");
  window_manager_ = std::make_unique<QtWindowManager>(*view_);
  // The registry holds plain pointers, so the preferences and the window manager must exist by
  // now, and all of these members must outlive App's use of them.
  registry_ = embedding::PluginRegistry{&device_info_,  &app_group_,          &package_info_,
                                        &paths_,        &screen_info_,        preferences_.get(),
                                        &url_launcher_, window_manager_.get()};

  app_.setFileName(app_library);
  // From here on a failure leaves the view and channels built; the destructor clears them.
  if (!app_.load()) {
    error_ = QStringLiteral("cannot load App: ") + app_.errorString();
    return false;
  }
  auto abi = reinterpret_cast<ZorvikAppAbiVersionFn>(app_.resolve(embedding::app_abi_symbol));
  auto start = reinterpret_cast<ZorvikAppStartFn>(app_.resolve(embedding::app_entry_symbol));
  if (abi == nullptr || start == nullptr) {
    error_ = QStringLiteral("App library lacks its entry points");
    return false;
  }
  // Checked before start(), because both sides must agree on the layout of AppStart. With App at 3
  // and the host at 2 the error reads "App library ABI 3, host expects 2".
  if (abi() != embedding::app_abi_version) {
    error_ = QStringLiteral("App library ABI %1, host expects %2")
                 .arg(abi())
                 .arg(embedding::app_abi_version);
    return false;
  }
  // This struct lives only until the function returns, so App must copy what it wants to keep.
  embedding::AppStart info{this, view_.get(), app_arguments};
  if (const int rc = start(&info); rc != 0) {
    error_ = QStringLiteral("App failed to start (%1)").arg(rc);
    return false;
  }
  return true;
}

embedding::MethodChannel* MainVantelWindow::method_channel(const QString& name) {
  // Null for any other name, and for every name until awakeFromNib() has made the channel.
  return method_channel_ && name == method_channel_->name() ? method_channel_.get() : nullptr;
}

embedding::EventChannel* MainVantelWindow::event_channel(const QString& name) {
  return event_channel_ && name == event_channel_->name() ? event_channel_.get() : nullptr;
}

void MainVantelWindow::system_navigator_pop() {
  // App ends the application: through the quit sequence, so that the system
  // proxy does not stay pointed at ports nobody serves.
  s_.dispatcher.main_async([this] { quit(); });
}

void MainVantelWindow::quit() {
  // Read at call time, so set_quit() may come after the view is built; without it the event loop
  // simply ends with code 0.
  if (quit_) return quit_();
  QCoreApplication::exit(0);
}

}  // namespace zorvik
