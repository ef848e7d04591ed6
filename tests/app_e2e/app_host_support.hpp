// Helpers of the tests that run the host's main window with App loaded into
// it, pointed at the fake service: bounded waits on the event loop, finding
// a page's items by name, and the window with its Linux stand-ins.
#pragma once

#include "macos/Runner/main_window.hpp"
#include "macos/Runner/platform/system_log.hpp"
#include "tools/fake-service/fake_service.hpp"
#include "ui/src/test_support.hpp"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <memory>

namespace zorvik::app_testing {

using app::testing::findItem;

// Runs the event loop until `done` holds, at most `limit_ms`.
template <class Pred>
bool wait_for(Pred done, int limit_ms) {
  return app::testing::waitUntil(done, limit_ms);
}

// Points App at `service` through the environment, with its files under
// `folder` and, when `token` is not empty, a stored session. `preferences`
// are written before App starts.
inline bool point_app_at(const fake::FakeService& service, const QString& folder,
                         const QVariantMap& preferences) {
  const QString ca = folder + "/ca.pem";
  QFile f(ca);
  if (!f.open(QIODevice::WriteOnly) || f.write(service.pki().ca().certificate_pem) < 0) return false;
  qputenv("ZORVIK_API_HOST", service.origin(0).toUtf8());
  qputenv("ZORVIK_RESOLVE_HOSTS", (service.origin(1) + "," + service.origin(2)).toUtf8());
  qputenv("ZORVIK_EXTRA_ROOTS", ca.toUtf8());
  qputenv("XDG_CONFIG_HOME", (folder + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (folder + "/data").toUtf8());
  qputenv("ZORVIK_APP_GROUP_ROOT", (folder + "/group").toUtf8());
  SettingsPreferences prefs(folder + "/config/zorvik/preferences.ini");
  for (auto it = preferences.begin(); it != preferences.end(); ++it) prefs.set_value(it.key(), it.value());
  return true;
}

// The host's main window with the Linux stand-ins, as the program makes it.
struct HostWindow {
  HostWindow()
      : window(MainVantelWindow::Services{dispatcher, platform::NotificationCenter::default_center(),
                                          platform::NotificationCenter::darwin_center(), system_log,
                                          defaults, helper, tunnel, FLogger::shared()}) {}
  // A caller in App still waiting for a host reply would stay suspended for
  // good once the window goes; let the replies under way arrive first.
  ~HostWindow() {
    if (auto* bridge = dynamic_cast<HostMethodChannel*>(window.method_channel("vantel.zorvi/bridge"))) {
      wait_for([bridge] { return bridge->unanswered() == 0; }, 10000);
    }
  }
  bool load(const QString& app_library) {
    if (!window.awakeFromNib(app_library, {})) return false;
    app = window.view()->rootContext()->contextProperty("app").value<QObject*>();
    return app != nullptr;
  }
  QObject* model(const char* name) const { return app->property(name).value<QObject*>(); }
  QString path() const { return model("router")->property("path").toString(); }
  QQuickItem* item(const QString& name) const { return findItem(window.view()->rootObject(), name); }
  // Waits until the item `name` is there and enabled, then presses it.
  bool press(const QString& name, int limit_ms = 10000) const {
    QQuickItem* found = nullptr;
    if (!wait_for([&] {
          found = item(name);
          return found != nullptr && found->isEnabled();
        }, limit_ms)) {
      return false;
    }
    return QMetaObject::invokeMethod(found, "clicked");
  }

  platform::QtDispatcher dispatcher;
  platform::Syslog system_log;
  platform::SettingsUserDefaults defaults;
  NoSystemProxyHelper helper;
  NoTunnelManager tunnel;
  MainVantelWindow window;
  QObject* app = nullptr;
};

}  // namespace zorvik::app_testing
