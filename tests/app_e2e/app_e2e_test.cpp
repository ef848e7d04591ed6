// App end to end with the real engine, in a network namespace of its own
// (the engine's local ports are fixed): the host program's main window
// loads App, which signs in with a stored token at the fake service and
// sets the engine up; the test picks the service's line (a local
// ss-server) on the desktop home, presses Connect, fetches a page from a
// local origin through the SOCKS port 1086 and the HTTP port 1088, checks
// that ss-server carried it, and presses Disconnect.
#include "macos/Runner/main_window.hpp"
#include "ffi/macos/zorvik_package.hpp"
#include "macos/Runner/platform/system_log.hpp"
#include "tests/peers/peer_process.hpp"
#include "tools/fake-service/fake_service.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

bool in_namespace = false;

template <class Pred>
bool wait_for(Pred done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

QQuickItem* find_item(QObject* at, const QString& name) {
  if (auto* item = qobject_cast<QQuickItem*>(at)) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems()) {
      if (QQuickItem* found = find_item(child, name)) return found;
    }
  }
  for (QObject* child : at->children()) {
    if (QQuickItem* found = find_item(child, name)) return found;
  }
  return nullptr;
}

QObject* child_model(QObject* app, const char* name) {
  return app->property(name).value<QObject*>();
}

// curl through one of the engine's local ports; the body, or "" on failure.
std::string fetch(const std::string& proxy_option, const std::string& url, const TempDir& dir,
                  const std::string& name) {
  const std::string out = dir.path().string() + "/" + name;
  const std::string cmd = "curl -sf --max-time 20 " + proxy_option + " -o " + out + " " + url;
  if (!zorvik::testing::run_command(cmd)) return {};
  return zorvik::testing::read_file_text(out);
}

TEST(AppEndToEndTest, SignInPickTheLineConnectFetchDisconnect) {
  if (!in_namespace) GTEST_SKIP() << "no network namespace of its own here";
  TempDir dir;

  // The line: ss-server with a password made up here.
  const std::uint16_t ss_port = zorvik::testing::free_loopback_port();
  const std::string password = "e2e-" + std::to_string(::getpid());
  {
    std::ofstream conf(dir.path().string() + "/ss.json");
    conf << R"({"server":"127.0.0.1","server_port":)" << ss_port << R"(,"password":")" << password
         << R"(","method":"aes-256-gcm"})";
  }
  PeerProcess ss({"ss-server", "-c", dir.path().string() + "/ss.json", "-v"}, dir.path().string() + "/ss.log");
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(ss_port));

  // The origin.
  QDir().mkpath(QString::fromStdString(dir.path().string() + "/www"));
  { std::ofstream(dir.path().string() + "/www/hello.txt") << "hello through the line\n"; }
  const std::uint16_t origin_port = zorvik::testing::free_loopback_port();
  PeerProcess origin({"python3", "-m", "http.server", std::to_string(origin_port), "--bind",
                      "127.0.0.1", "--directory", dir.path().string() + "/www"});
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(origin_port));

  // The service, with the line as every line of its catalogue.
  zorvik::fake::FakeService service;
  QString error;
  ASSERT_TRUE(service.start(&error)) << error.toStdString();
  service.set_resolve_list({service.origin(0), service.origin(1)});
  service.set_line_catalog(zorvik::fake::fixture_line_catalog(zorvik::fake::shadowsocks_line_settings(
      QStringLiteral("127.0.0.1:%1").arg(ss_port), "aes-256-gcm", QString::fromStdString(password))));
  const QString ca = QString::fromStdString(dir.path().string() + "/ca.pem");
  {
    QFile f(ca);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(service.pki().ca().certificate_pem);
  }
  qputenv("ZORVIK_API_HOST", service.origin(0).toUtf8());
  qputenv("ZORVIK_RESOLVE_HOSTS", (service.origin(1) + "," + service.origin(2)).toUtf8());
  qputenv("ZORVIK_EXTRA_ROOTS", ca.toUtf8());
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.path().string() + "/config"));
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.path().string() + "/data"));
  qputenv("ZORVIK_APP_GROUP_ROOT", QByteArray::fromStdString(dir.path().string() + "/group"));
  {
    // A stored session, and every connection through the line.
    zorvik::SettingsPreferences prefs(QString::fromStdString(dir.path().string() + "/config/zorvik/preferences.ini"));
    prefs.set_value("token", "fake-token");
    prefs.set_value("proxy_model", "global_proxy");
  }

  zorvik::platform::QtDispatcher dispatcher;
  zorvik::platform::Syslog system_log;
  zorvik::platform::SettingsUserDefaults defaults;
  zorvik::NoSystemProxyHelper helper;
  zorvik::NoTunnelManager tunnel;
  zorvik::MainVantelWindow window(zorvik::MainVantelWindow::Services{
      dispatcher, zorvik::platform::NotificationCenter::default_center(),
      zorvik::platform::NotificationCenter::darwin_center(), system_log, defaults, helper, tunnel,
      zorvik::FLogger::shared()});
  ASSERT_TRUE(window.awakeFromNib(ZORVIK_APP_LIBRARY, {})) << window.error().toStdString();
  QQuickView& view = *window.view();
  auto* app = view.rootContext()->contextProperty("app").value<QObject*>();
  ASSERT_NE(app, nullptr);
  QObject* router = child_model(app, "router");
  QObject* lines = child_model(app, "lines");
  QObject* connection = child_model(app, "connection");

  // Signed in, the engine set up, the desktop home open with the lines.
  ASSERT_TRUE(wait_for([&] { return router->property("path").toString() == "/desktop_home"; }, 60000))
      << "at " << router->property("path").toString().toStdString() << "; notice: "
      << child_model(app, "notices")->property("text").toString().toStdString();
  ASSERT_FALSE(service.requests("/api_v2/login").empty());
  ASSERT_TRUE(wait_for([&] { return lines->property("sharedLineCount").toInt() > 0; }, 30000));

  // Pick the first line of the first group.
  QVariantList group_lines;
  const QString first_group = lines->property("groupNames").toStringList().value(0);
  QMetaObject::invokeMethod(lines, "linesOf", Q_RETURN_ARG(QVariantList, group_lines),
                            Q_ARG(QString, first_group));
  ASSERT_FALSE(group_lines.isEmpty());
  QQuickItem* row = nullptr;
  ASSERT_TRUE(wait_for([&] {
    row = find_item(view.rootObject(), "line:" + group_lines[0].toMap()["tag"].toString());
    return row != nullptr;
  }, 10000));
  QMetaObject::invokeMethod(row, "clicked");
  ASSERT_TRUE(wait_for([&] { return router->property("path").toString() == "/zorvik"; }, 10000));

  // Connect.
  QQuickItem* connect = nullptr;
  ASSERT_TRUE(wait_for([&] {
    connect = find_item(view.rootObject(), "connectButton");
    return connect != nullptr && connect->isEnabled();
  }, 10000));
  QMetaObject::invokeMethod(connect, "clicked");
  ASSERT_TRUE(wait_for([&] { return connection->property("status").toString() == "Connected"; }, 30000))
      << connection->property("status").toString().toStdString() << "; a direct start gives "
      << zorvik::ZorvikPackage::zorvik_runtime_start_system(
             group_lines[0].toMap()["outbound"].toString().toStdString())
      << " for " << group_lines[0].toMap()["outbound"].toString().toStdString() << "\nss-server: "
      << zorvik::testing::read_file_text(dir.path().string() + "/ss.log");

  const std::string url = "http://127.0.0.1:" + std::to_string(origin_port) + "/hello.txt";
  EXPECT_EQ(fetch("--socks5-hostname 127.0.0.1:1086", url, dir, "socks.txt"), "hello through the line\n");
  EXPECT_EQ(fetch("-x http://127.0.0.1:1088", url, dir, "http.txt"), "hello through the line\n");
  // ss-server carried the connections to the origin.
  const std::string ss_log = zorvik::testing::read_file_text(dir.path().string() + "/ss.log");
  EXPECT_NE(ss_log.find(":" + std::to_string(origin_port)), std::string::npos) << ss_log;

  // Disconnect: the engine ends its run and the page shows Idle.
  QQuickItem* disconnect = find_item(view.rootObject(), "disconnectButton");
  ASSERT_NE(disconnect, nullptr);
  QMetaObject::invokeMethod(disconnect, "clicked");
  ASSERT_TRUE(wait_for([&] { return connection->property("status").toString() == "Idle"; }, 30000));
  EXPECT_FALSE(zorvik::testing::run_command("curl -sf --max-time 5 --socks5-hostname 127.0.0.1:1086 " + url +
                                            " -o /dev/null"));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread of the engine and of Qt lives in
  // the namespace.
  in_namespace = zorvik::testing::enter_own_network_namespace();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
