// The host program end to end: headless, with the fake engine, App loaded
// from its library, a start request from the page answered by the engine's
// "Started|" text, and a picture of the window.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QFileInfo>

#include "macos/Runner/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// `exit_code` stays -1 when the host did not start or finish in time and is -2 when it crashed;
// otherwise it is the program's own code.
struct Run {
  int exit_code = -1;
  QString output;
};

// The host, the helper and the gsettings tool all get this environment, so they share one settings
// file, state folder and runtime folder. The runtime folder is the home itself, which puts the
// helper's socket directly in it.
QProcessEnvironment host_env(const QTemporaryDir& home) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QT_QUICK_BACKEND", "software");
  // Keep the user's real files out of reach.
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("ZORVIK_APP_GROUP_ROOT", home.filePath("group"));
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  // Nothing listens at this path, which keeps the host away from the machine's real logind. The
  // test of the host's endings replaces it with a private bus.
  env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.filePath("no-system-bus"));
  // The desktop's proxy settings in a file of the home; the helper installed
  // under a folder of the home; alerts answered "cancel" and drawn.
  env.insert("GSETTINGS_BACKEND", "keyfile");
  env.insert("XDG_STATE_HOME", home.filePath("state"));
  env.insert("ZORVIK_HELPER_ROOT", home.filePath("root"));
  env.insert("ZORVIK_ALERT_ANSWER", "2");
  return env;
}

Run run_host(const QStringList& args, const QTemporaryDir& home) {
  QProcess host;
  host.setProcessEnvironment(host_env(home));
  host.setProcessChannelMode(QProcess::MergedChannels);
  host.start(ZORVIK_HOST_PROGRAM, args);
  Run run;
  // After a timeout the output is left empty and the code at -1, so the exit code checks fail.
  if (!host.waitForFinished(60000)) {
    host.kill();
    host.waitForFinished(5000);
    return run;
  }
  run.exit_code = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -2;
  run.output = QString::fromUtf8(host.readAll());
  return run;
}

TEST(HostProgramTest, RefusesAMissingAppLibrary) {
  QTemporaryDir home;
  const auto run = run_host({"--app", home.filePath("libnothing.so")}, home);
  EXPECT_EQ(run.exit_code, 1) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("cannot load App")) << run.output.toStdString();
}

// The helper of a test home: installed under it and serving on its socket.
class HelperOfHome {
 public:
  explicit HelperOfHome(const QTemporaryDir& home) {
    // Has to match the place the host looks in below ZORVIK_HELPER_ROOT, which host_env sets to
    // "root" in the same home.
    const QString installed =
        home.filePath("root/usr/local/libexec/zorvik/com.tesvo.zorvik.ProxyConfigHelper");
    QDir().mkpath(QFileInfo(installed).absolutePath());
    // QFile::copy takes the permissions along, so the copy can be executed.
    QFile::copy(ZORVIK_HELPER_PROGRAM, installed);
    process.setProcessEnvironment(host_env(home));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Started without --socket, so the helper works out the path from XDG_RUNTIME_DIR.
    process.start(installed, {});
    process.waitForStarted(10000);
    zorvik::testing::pump_until(
        [&] { return QFile::exists(home.filePath("com.tesvo.zorvik.ProxyConfigHelper.sock")); },
        std::chrono::seconds(20));
  }
  ~HelperOfHome() {
    process.terminate();
    if (!process.waitForFinished(10000)) process.kill();
    process.waitForFinished(5000);
  }
  QProcess process;
};

// A private bus standing in for the system bus, with a fake logind on it.
class FakeLogind {
 public:
  FakeLogind() {
    // The session configuration lets an ordinary client own the login1 name, which the system one
    // would refuse. The address is printed on standard output, where the loop below waits for a
    // full line.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(10000)) return;
    while (!daemon.canReadLine() && daemon.waitForReadyRead(10000)) {
    }
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "fake-logind"));
    bus->registerService("org.freedesktop.login1");
  }
  ~FakeLogind() {
    // Qt keeps connections by name, and connecting again under a known name returns the old one.
    // Dropping it lets the next case connect to its own bus.
    if (bus) QDBusConnection::disconnectFromBus("fake-logind");
    daemon.kill();
    daemon.waitForFinished(5000);
  }
  void prepare_for_shutdown() {
    auto signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                             "org.freedesktop.login1.Manager", "PrepareForShutdown");
    // logind sends true before the shutdown begins.
    signal << true;
    bus->send(signal);
  }
  QProcess daemon;
  QString address;
  std::unique_ptr<QDBusConnection> bus;
};

QString gsettings_get(const QTemporaryDir& home, const QString& schema, const QString& key) {
  QProcess p;
  p.setProcessEnvironment(host_env(home));
  p.start("gsettings", {"get", schema, key});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A running host connects in system-proxy mode and the desktop proxy points
// at it; a second start hands over and leaves it running; each way the host
// ends puts the user's settings back.
TEST(HostProgramTest, SystemProxyIsSetWhileConnectedAndRestoredHoweverTheHostEnds) {
  enum class End { power_off, terminate, kill };
  const std::pair<const char*, End> cases[] = {
      {"power-off", End::power_off}, {"SIGTERM", End::terminate}, {"killed", End::kill}};
  // Each round gets a new home, bus and helper, so nothing set in one case can satisfy the checks
  // of the next.
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    FakeLogind logind;
    ASSERT_FALSE(logind.address.isEmpty());
    HelperOfHome helper(home);
    const QString journal = home.filePath("state/zorvik/system-proxy.journal");

    QProcess host;
    auto env = host_env(home);
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", logind.address);
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(ZORVIK_HOST_PROGRAM, {"--app", ZORVIK_APP_LIBRARY, "--auto-connect",
                                     R"({"id":1,"tag":"t","type":"x","settings":"s"})"});
    ASSERT_TRUE(host.waitForStarted(10000));
    // The host connects some time after it has started, so poll the desktop setting until it
    // changes.
    ASSERT_TRUE(zorvik::testing::pump_until(
        [&] { return gsettings_get(home, "org.gnome.system.proxy", "mode") == "'manual'"; },
        std::chrono::seconds(60)))
        << host.readAll().toStdString();
    EXPECT_EQ(gsettings_get(home, "org.gnome.system.proxy.http", "port"), "1088");
    EXPECT_EQ(gsettings_get(home, "org.gnome.system.proxy.socks", "port"), "1086");

    if (end == End::power_off) {
      // Uses the same home and so the same runtime folder as the first host, which is still
      // running. It must hand over and exit with 0 without ending the first.
      const auto second = run_host({"--app", ZORVIK_APP_LIBRARY}, home);
      EXPECT_EQ(second.exit_code, 0) << second.output.toStdString();
      EXPECT_TRUE(second.output.contains("handed over to the running instance"));
      EXPECT_EQ(host.state(), QProcess::Running);
      logind.prepare_for_shutdown();
    } else if (end == End::terminate) {
      host.terminate();
    } else {
      host.kill();
    }
    ASSERT_TRUE(host.waitForFinished(30000));
    // A killed process has no normal exit to check; there the helper alone can restore the
    // settings, once its connection closes.
    if (end != End::kill) {
      EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(host.exitCode(), 0) << host.readAll().toStdString();
    }
    ASSERT_TRUE(zorvik::testing::pump_until([&] { return !QFile::exists(journal); },
                                            std::chrono::seconds(20)));
    // No proxy was configured in this home, so the mode goes back to its default, 'none'.
    EXPECT_EQ(gsettings_get(home, "org.gnome.system.proxy", "mode"), "'none'");
  }
}

TEST(HostProgramTest, StartSystemRoundTripChangesThePageAndSavesAPicture) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Written outside the temporary home, so the picture remains after the test. An old one is
  // removed first, or it could pass for this run's result.
  const QString png = QString(ZORVIK_TEST_OUTPUT_DIR) + "/host_window.png";
  QFile::remove(png);
  HelperOfHome helper(home);

  // The 20 s snapshot limit is well below run_host's 60 s, so the host can give up by itself and
  // its output is still collected.
  const auto run = run_host({"--app", ZORVIK_APP_LIBRARY, "--snapshot", png,
                             "--snapshot-timeout-ms", "20000", "--auto-connect",
                             R"({"id":1,"tag":"t","type":"x","settings":"s"})"},
                            home);
  ASSERT_EQ(run.exit_code, 0) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("page text before: Idle\n")) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("page text after: Connected\n")) << run.output.toStdString();

  const QImage image(png);
  ASSERT_FALSE(image.isNull());
  EXPECT_GT(image.width(), 0);
  EXPECT_GT(image.height(), 0);
  // Not a blank picture: the page drew something besides its background.
  const QRgb corner = image.pixel(image.width() - 1, image.height() - 1);
  bool drawn = false;
  // Takes the bottom right pixel as background and samples every fourth pixel in both directions;
  // one that differs is enough.
  for (int y = 0; y < image.height() && !drawn; y += 4) {
    for (int x = 0; x < image.width() && !drawn; x += 4) drawn = image.pixel(x, y) != corner;
  }
  EXPECT_TRUE(drawn);
}

}  // namespace
