// The host program end to end: headless, with the fake engine, App loaded
// from its library, a start request from the page answered by the engine's
// "Started|" text, and a picture of the window.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Run {
  int exit_code = -1;
  QString output;
};

Run run_host(const QStringList& args, const QTemporaryDir& home) {
  QProcess host;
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
  host.setProcessEnvironment(env);
  host.setProcessChannelMode(QProcess::MergedChannels);
  host.start(ZORVIK_HOST_PROGRAM, args);
  Run run;
  if (!host.waitForFinished(60000)) {
    host.kill();
    host.waitForFinished(5000);
    return run;
  }
  run.exit_code = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -2;
  run.output = QString::fromUtf8(host.readAll());
  return run;
}

TEST(HostProgramTest, StartSystemRoundTripChangesThePageAndSavesAPicture) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString png = QString(ZORVIK_TEST_OUTPUT_DIR) + "/host_window.png";
  QFile::remove(png);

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
  for (int y = 0; y < image.height() && !drawn; y += 4) {
    for (int x = 0; x < image.width() && !drawn; x += 4) drawn = image.pixel(x, y) != corner;
  }
  EXPECT_TRUE(drawn);
}

TEST(HostProgramTest, RefusesAMissingAppLibrary) {
  QTemporaryDir home;
  const auto run = run_host({"--app", home.filePath("libnothing.so")}, home);
  EXPECT_EQ(run.exit_code, 1) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("cannot load App")) << run.output.toStdString();
}

}  // namespace
