// The two symbols the host looks up when it loads App, and App's start.
#include "ui/app_bridge.hpp"
#include "ui/src/app_files.hpp"
#include "ui/src/app_globals.hpp"
#include "ui/src/window_setup.hpp"

#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

namespace {

// "--auto-connect <outbound>": start the line 100 ms after the page opens.
QString auto_connect_outbound(const QStringList& args) {
  const auto i = args.indexOf(QStringLiteral("--auto-connect"));
  return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

// App's state for the life of the process (the host keeps the library
// loaded until it exits).
zorvik::app::AppContext* app_context = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) int zorvik_app_abi_version() {
  return zorvik::embedding::app_abi_version;
}

extern "C" __attribute__((visibility("default"))) int zorvik_app_start(
    const zorvik::embedding::AppStart* start) {
  if (start == nullptr || start->host == nullptr || start->view == nullptr) return 1;
  QQuickView& view = *start->view;
  if (app_context == nullptr) {
    const auto& plugins = start->host->plugins();
    app_context = new zorvik::app::AppContext(plugins.preferences);
    app_context->plugins = plugins;
    app_context->bridge = start->host->method_channel(QStringLiteral("vantel.zorvi/bridge"));
    const bool has_token = zorvik::app::readToken(*app_context).has_value();
    // The globals are filled before any request needs them: the bridge's
    // "did" answer arrives on the event loop ahead of any user action.
    zorvik::app::spawn(zorvik::app::initAppGlobals(*app_context, has_token));
    zorvik::app::provisionRuleFiles(*app_context);
    // Runs alongside the page: it waits for the window to be ready to show.
    if (plugins.window_manager != nullptr) zorvik::app::setUpWindow(*plugins.window_manager);
  }
  auto* bridge = new zorvik::app::AppBridge(*start->host, &view);
  view.setInitialProperties({{QStringLiteral("bridge"), QVariant::fromValue(bridge)}});
  view.setSource(QUrl(QStringLiteral("qrc:/Zorvik/App/qml/Main.qml")));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) qWarning("%s", qPrintable(e.toString()));
    return 2;
  }
  if (const QString outbound = auto_connect_outbound(start->arguments); !outbound.isEmpty()) {
    QTimer::singleShot(100, bridge, [bridge, outbound] {
      bridge->call(QStringLiteral("start_system"),
                   QVariantMap{{QStringLiteral("outbound"), outbound}});
    });
  }
  return 0;
}
