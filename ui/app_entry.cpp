// The two symbols the host looks up when it loads App.
#include "ui/app_bridge.hpp"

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int zorvik_app_abi_version() {
  return zorvik::embedding::app_abi_version;
}

extern "C" __attribute__((visibility("default"))) int zorvik_app_start(
    const zorvik::embedding::AppStart* start) {
  if (start == nullptr || start->host == nullptr || start->view == nullptr) return 1;
  QQuickView& view = *start->view;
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
