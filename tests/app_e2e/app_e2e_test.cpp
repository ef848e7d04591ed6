// App end to end with the real engine, in a network namespace of its own
// (the engine's local ports are fixed): the host program's main window
// loads App, which signs in with a stored token at the fake service and
// sets the engine up; the test picks the service's line (a local
// ss-server) on the desktop home, presses Connect, fetches a page from a
// local origin through the SOCKS port 1086 and the HTTP port 1088, checks
// that ss-server carried it, and presses Disconnect.
#include "ffi/macos/zorvik_package.hpp"
#include "tests/app_e2e/app_host_support.hpp"
#include "tests/peers/peer_process.hpp"
#include "tools/fake-service/fake_service.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;
using zorvik::app_testing::HostWindow;
using zorvik::app_testing::point_app_at;
using zorvik::app_testing::wait_for;

bool in_namespace = false;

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
  // A stored session, and every connection through the line.
  ASSERT_TRUE(point_app_at(service, QString::fromStdString(dir.path().string()),
                           {{"token", "fake-token"}, {"proxy_model", "global_proxy"}}));
  HostWindow host;
  ASSERT_TRUE(host.load(ZORVIK_APP_LIBRARY)) << host.window.error().toStdString();
  QObject* router = host.model("router");
  QObject* lines = host.model("lines");
  QObject* connection = host.model("connection");

  // Signed in, the engine set up, the desktop home open with the lines.
  ASSERT_TRUE(wait_for([&] { return router->property("path").toString() == "/desktop_home"; }, 60000))
      << "at " << router->property("path").toString().toStdString() << "; notice: "
      << host.model("notices")->property("text").toString().toStdString();
  ASSERT_FALSE(service.requests("/api_v2/login").empty());
  ASSERT_TRUE(wait_for([&] { return lines->property("sharedLineCount").toInt() > 0; }, 30000));

  // Pick the first line of the first group.
  QVariantList group_lines;
  const QString first_group = lines->property("groupNames").toStringList().value(0);
  QMetaObject::invokeMethod(lines, "linesOf", Q_RETURN_ARG(QVariantList, group_lines),
                            Q_ARG(QString, first_group));
  ASSERT_FALSE(group_lines.isEmpty());
  ASSERT_TRUE(host.press("line:" + group_lines[0].toMap()["tag"].toString()));
  ASSERT_TRUE(wait_for([&] { return router->property("path").toString() == "/zorvik"; }, 10000));

  // The connection page connects the tapped line by itself.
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
  ASSERT_TRUE(host.press("connectButton"));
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
