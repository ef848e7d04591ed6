// The helper program and the host's calls to it, for real: the helper runs as
// its own process on a socket in a temporary runtime folder and changes
// gsettings (keyfile back end) and a kioslaverc in a temporary home.
#include "macos/Runner/helper_manager.hpp"

#include "macos/ProxyHelper/helper_protocol.hpp"
#include "macos/Runner/test_support.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Stands in for the user: each alert gets the same preset button index, and its text is kept so
// that a test can check what was asked.
class ScriptedAlerts final : public Alerts {
 public:
  // Index of the button pressed on every alert. In the install test 0 goes ahead with the install
  // and 1 declines it, which calls the quit function.
  int answer = 2;
  QStringList shown;
  int run(const AlertContent& a) override {
    shown << a.message + (a.informative.isEmpty() ? QString() : "\n" + a.informative);
    return answer;
  }
};

// A home of its own: runtime folder, state, configuration and gsettings.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    // The helper may run as another user in one case.
    ::chmod(QFile::encodeName(home.path()).constData(), 0755);
    // Only child processes get this environment: the helper and the gsettings tool. The test
    // process keeps its own, which is why the manager is given its paths through `where`.
    env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert("XDG_STATE_HOME", home.filePath("state"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    // With the keyfile back end gsettings keeps its values in a file under XDG_CONFIG_HOME, so the
    // helper and each separate gsettings process read what the others wrote, with no session bus
    // involved.
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    QDir().mkpath(home.filePath("run"));
    QDir().mkpath(home.filePath("config"));
    where.bundled_helper = ZORVIK_HELPER_PROGRAM;
    where.installed_path = home.filePath("root/usr/local/libexec/zorvik/") + helper::label;
    where.unit_dir = home.filePath("root/etc/systemd/user");
    where.socket_path = home.filePath("run/") + helper::label + ".sock";
    where.remove_pause = 0ms;
  }
  // Runs even when an ASSERT has ended the test body early, so no helper process is left behind.
  void TearDown() override { stop_helper(); }

  // A non-empty `prefix` is a command that launches the helper. With {"setpriv", "--reuid=65534"}
  // the program is setpriv and its arguments become --reuid=65534, the helper's path, --socket and
  // the socket path.
  void start_helper(const QStringList& prefix = {}) {
    helper_process.setProcessEnvironment(env);
    helper_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = prefix;
    QString program = ZORVIK_HELPER_PROGRAM;
    if (!prefix.isEmpty()) {
      program = prefix.first();
      args = prefix.mid(1);
      args << ZORVIK_HELPER_PROGRAM;
    }
    args << "--socket" << where.socket_path;
    helper_process.start(program, args);
    ASSERT_TRUE(helper_process.waitForStarted(10000));
    // A started process is not yet reachable, so wait for its socket to appear. After a killed
    // helper the old socket file can still be there and end this wait at once; the restart test
    // therefore waits for the journal as well.
    ASSERT_TRUE(testing::pump_until([&] { return QFile::exists(where.socket_path); }, 20s));
  }
  // Asks with SIGTERM first and kills only after 10 s. It returns at once when nothing runs, so
  // TearDown may call it in tests that never started a helper.
  void stop_helper() {
    if (helper_process.state() == QProcess::NotRunning) return;
    helper_process.terminate();
    if (!helper_process.waitForFinished(10000)) {
      helper_process.kill();
      helper_process.waitForFinished(5000);
    }
  }

  // Runs the real tool and returns its trimmed standard output. Values are in GVariant text form:
  // a string comes back with its quotes, as 'auto', a port without them, as 3128. Error messages
  // are not part of the result.
  QString gsettings(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("gsettings", args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  }
  QString get(const QString& schema, const QString& key) const { return gsettings({"get", schema, key}); }
  // `value` is GVariant text too, so strings need single quotes inside the C++ string.
  void set(const QString& schema, const QString& key, const QString& value) {
    gsettings({"set", schema, key, value});
  }
  // A file that is not there reads as an empty string.
  QString kioslaverc() const {
    QFile f(home.filePath("config/kioslaverc"));
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  // The user's own settings before any run.
  void set_user_settings() {
    set("org.gnome.system.proxy", "mode", "'auto'");
    set("org.gnome.system.proxy", "ignore-hosts", "['corp.example']");
    set("org.gnome.system.proxy.http", "host", "'proxy.corp.example'");
    set("org.gnome.system.proxy.http", "port", "3128");
    // The [Other] group has nothing to do with the proxy; it is there to show that the helper
    // leaves foreign groups alone. The text is later compared byte for byte, blank line included.
    QFile f(home.filePath("config/kioslaverc"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Other]\nKeep=1\n\n[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/\n");
  }
  // Expects exactly the state left by set_user_settings, which must therefore have run before the
  // proxy was enabled.
  void expect_user_settings() {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['corp.example']");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
    // The user never set this port, so restoring must also undo a value that had none before: 1086
    // goes back to the default 0.
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0");
    EXPECT_EQ(kioslaverc(),
              "[Other]\nKeep=1\n\n[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/\n");
    // The journal holds the settings still to be put back, so a finished restore has to remove it.
    EXPECT_FALSE(QFile::exists(home.filePath("state/zorvik/system-proxy.journal")));
  }
  // Holds for enableProxy(1088, 1086) only: HTTP and HTTPS both get the first port, SOCKS the
  // second.
  void expect_ours() {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "1088");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "1088");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1086");
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"),
              "['192.168.0.0/16', '10.0.0.0/8', '172.16.0.0/12', '127.0.0.1', 'localhost', "
              "'*.local', 'time.maker.test', 'services.maker.test', 'updates.maker.test']");
    // The same bypass list as above, in the same order, but joined with commas. Host and port are
    // separated by a space here, not a colon. Single lines are checked because the rest of the
    // file may hold other keys.
    const QString kde = kioslaverc();
    EXPECT_TRUE(kde.contains("ProxyType=1\n")) << kde.toStdString();
    EXPECT_TRUE(kde.contains("httpProxy=http://127.0.0.1 1088\n"));
    EXPECT_TRUE(kde.contains("httpsProxy=http://127.0.0.1 1088\n"));
    EXPECT_TRUE(kde.contains("socksProxy=socks://127.0.0.1 1086\n"));
    EXPECT_TRUE(kde.contains("NoProxyFor=192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,127.0.0.1,"
                             "localhost,*.local,time.maker.test,services.maker.test,"
                             "updates.maker.test\n"));
  }

  // Declared first and so destroyed last: the folder is deleted only after the helper's QProcess
  // is gone.
  QTemporaryDir home;
  QProcessEnvironment env;
  HelperInstallation where;
  QProcess helper_process;
  platform::QtDispatcher dispatcher;
  platform::RecordingSystemLog log;
  ScriptedAlerts alerts;
};

TEST_F(HelperTest, EnableSetsTheDesktopProxyAndDisableRestoresIt) {
  set_user_settings();
  start_helper();
  LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
  EXPECT_TRUE(manager.ping(2).is_success());
  ASSERT_TRUE(manager.enableProxy(1088, 1086, 5).is_success());
  expect_ours();
  // A second enable keeps the user's settings in the journal, not ours.
  ASSERT_TRUE(manager.enableProxy(1088, 1086, 5).is_success());
  // Had the second enable recorded the settings it found, this would bring back 'manual' and port
  // 1088 instead of 'auto' and 3128.
  ASSERT_TRUE(manager.disableProxy(3).is_success());
  expect_user_settings();
  // Turning off again with nothing set changes nothing.
  EXPECT_TRUE(manager.disableProxy(3).is_success());
  // The journal went with the first disable, so the second has nothing to put back and must still
  // report success.
  expect_user_settings();
}

// The host goes away with the proxy set (killed): the helper sees its
// connection close and puts the settings back; a helper that was itself
// killed does it from the journal when it starts again.
TEST_F(HelperTest, SettingsComeBackWhenTheHostOrTheHelperDies) {
  set_user_settings();
  start_helper();
  {
    LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
    ASSERT_TRUE(manager.enableProxy(1088, 1086, 5).is_success());
    expect_ours();
    // Closes the socket kept from enableProxy without sending disableProxy, so the helper has only
    // the closed connection to go by.
    manager.resetConnection();  // what the kernel does when the host dies
  }
  // The journal goes last, once everything is back.
  const QString journal = home.filePath("state/zorvik/system-proxy.journal");
  // The helper restores in its own process and nobody reports the end of it, so the test polls.
  ASSERT_TRUE(testing::pump_until([&] { return !QFile::exists(journal); }, 20s));
  expect_user_settings();

  LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
  ASSERT_TRUE(manager.enableProxy(1088, 1086, 5).is_success());
  // SIGKILL leaves the helper no chance to restore anything. Our settings must still be in place
  // afterwards, with the journal as the record of the user's own.
  helper_process.kill();
  helper_process.waitForFinished(10000);
  expect_ours();
  ASSERT_TRUE(QFile::exists(journal));
  // No request is sent to the new helper: starting it must be enough to replay the journal.
  start_helper();
  ASSERT_TRUE(testing::pump_until([&] { return !QFile::exists(journal); }, 20s));
  expect_user_settings();
}

// A stand-in helper on its own thread, answering as told.
class FakeHelperServer {
 public:
  // `answer` gets the request line; an empty answer leaves the call unanswered.
  FakeHelperServer(QString path, std::function<QByteArray(QByteArray)> answer)
      : thread_(QThread::create([this, path, answer] {
          // Created inside the thread, so that the server and its sockets belong to it and get
          // their events from the loop below.
          QLocalServer server;
          // A socket file left at this path would make listen fail.
          QLocalServer::removeServer(path);
          server.listen(path);
          QObject::connect(&server, &QLocalServer::newConnection, [&] {
            auto* s = server.nextPendingConnection();
            QObject::connect(s, &QLocalSocket::readyRead, [s, answer] {
              // A request may arrive in pieces. Without a full line nothing is consumed, and the
              // next readyRead tries again.
              if (!s->canReadLine()) return;
              const QByteArray reply = answer(s->readLine().trimmed());
              // With an empty reply the connection stays open and silent, so the caller has to run
              // into its own time limit.
              if (!reply.isEmpty()) s->write(reply + "\n");
            });
          });
          // Set after listen, so once the constructor has seen it a client can connect.
          listening_ = true;
          QEventLoop loop;
          QObject::connect(thread_, &QThread::finished, &loop, &QEventLoop::quit);
          while (!stop_) loop.processEvents(QEventLoop::AllEvents, 20);
        })) {
    // Started here and not in the initializer, because the lambda reads `thread_`, which must be
    // assigned by then.
    thread_->start();
    testing::pump_until([&] { return listening_.load(); });
  }
  // The loop looks at `stop_` between rounds of events. The thread has to end before the delete,
  // since destroying a running QThread aborts the program.
  ~FakeHelperServer() {
    stop_ = true;
    thread_->wait(10000);
    delete thread_;
  }

 private:
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  QThread* thread_;
};

TEST_F(HelperTest, FailuresOfTheHelperAreFailuresWithTheirText) {
  // `ping` and `enable` are the expected kinds of the two calls. `text` is compared with
  // enableProxy's failure; for ping any non-empty text will do.
  struct Case {
    const char* name;
    QByteArray answer;  // empty: no answer at all
    HelperCallResult::Kind ping, enable;
    QString text;
  };
  // The first row shows where the calls differ: ping compares the version and fails on 0, while
  // enableProxy accepts a readable answer that carries no error.
  const std::vector<Case> cases = {
      {"old version", R"({"version":"0"})", HelperCallResult::Kind::failed,
       HelperCallResult::Kind::success, "the helper is version 0, this Zorvik needs 1"},
      {"error answer", R"({"error":"gsettings set failed"})", HelperCallResult::Kind::failed,
       HelperCallResult::Kind::failed, "gsettings set failed"},
      {"silent", "", HelperCallResult::Kind::timeout, HelperCallResult::Kind::timeout, ""},
      {"not json", "hello", HelperCallResult::Kind::failed, HelperCallResult::Kind::failed,
       "the helper's answer is not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelperServer server(where.socket_path, [&](const QByteArray&) { return c.answer; });
    LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
    // Times both calls together. In the silent case each waits out its 1 s limit, about 2 s in
    // all, well under the 8 s allowed below.
    QElapsedTimer clock;
    clock.start();
    const auto ping = manager.ping(1);
    EXPECT_EQ(ping.kind(), c.ping);
    const auto enable = manager.enableProxy(1088, 1086, 1);
    EXPECT_EQ(enable.kind(), c.enable);
    if (enable.kind() == HelperCallResult::Kind::failed) {
      EXPECT_EQ(enable.text(), c.text);
    }
    if (ping.kind() == HelperCallResult::Kind::failed) {
      EXPECT_FALSE(ping.text().isEmpty());
    }
    // Each call keeps to its own limit (1 s), with room for a loaded machine.
    EXPECT_LT(clock.elapsed(), 8000);
  }
  // With no socket at the path the connection itself fails, before any request is sent.
  QFile::remove(where.socket_path);
  LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
  const auto missing = manager.ping(2);
  EXPECT_EQ(missing.kind(), HelperCallResult::Kind::failed);
  EXPECT_TRUE(missing.text().startsWith("cannot reach the helper")) << missing.text().toStdString();
}

TEST_F(HelperTest, RefusesACallerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  ::chmod(QFile::encodeName(home.filePath("run")).constData(), 0777);
  QDir().mkpath(home.filePath("state"));
  // The helper gives up root here but still has to create its socket, which is why the run folder
  // was opened to all users. The test stays root and can connect whatever the socket's mode, so
  // the refusal has to come from the helper itself.
  start_helper({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
  const auto result = manager.ping(2);
  EXPECT_EQ(result.kind(), HelperCallResult::Kind::failed);
  EXPECT_EQ(result.text(), "refused: the caller is not the helper's user");
}

// Install and remove run their scripts through pkexec, on standard input; a
// recording pkexec runs them as they come, against a folder of the test.
TEST_F(HelperTest, InstallAndRemoveRunTheirScriptsThroughPkexec) {
  const QString record = home.filePath("pkexec.log");
  const QString fake_pkexec = home.filePath("pkexec");
  const QString fake_systemctl = home.filePath("systemctl");
  {
    // Both files are closed at the end of this block. That flushes their text, and Linux will not
    // execute a file that is still open for writing.
    QFile f(fake_pkexec);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // tee copies the script into the record and passes it on to the command pkexec was given. A
    // pipeline's status is that of its last command, so the manager sees the script's own exit
    // status.
    f.write(("#!/bin/sh\necho \"args: $*\" >> '" + record + "'\ntee -a '" + record +
             "' | \"$@\"\n").toUtf8());
    QFile g(fake_systemctl);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write(("#!/bin/sh\necho \"systemctl $*\" >> '" + record + "'\n").toUtf8());
  }
  QFile::setPermissions(fake_pkexec, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QFile::setPermissions(fake_systemctl, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  where.pkexec = fake_pkexec;
  where.systemctl = fake_systemctl;

  LinuxHelperManager manager(where, dispatcher, log, alerts, "Maker");
  alerts.answer = 0;  // "安装"
  // False although the install succeeds: the answer tells whether the helper was there when asked.
  // The same call further down returns true.
  EXPECT_FALSE(manager.checkHelperInstall());
  ASSERT_EQ(alerts.shown.size(), 1);
  EXPECT_TRUE(alerts.shown[0].startsWith("Zorvik 需要使用管理员权限安装一个帮助程序"));
  EXPECT_TRUE(QFileInfo(where.installed_path).isExecutable());
  QFile socket_unit(where.unit_dir + "/com.tesvo.zorvik.ProxyConfigHelper.socket");
  ASSERT_TRUE(socket_unit.open(QIODevice::ReadOnly));
  // %t is systemd's specifier for the runtime directory, so one unit file serves each user with a
  // socket of their own.
  EXPECT_TRUE(socket_unit.readAll().contains("ListenStream=%t/com.tesvo.zorvik.ProxyConfigHelper.sock"));
  QFile service_unit(where.unit_dir + "/com.tesvo.zorvik.ProxyConfigHelper.service");
  ASSERT_TRUE(service_unit.open(QIODevice::ReadOnly));
  EXPECT_TRUE(service_unit.readAll().contains("ExecStart=" + where.installed_path.toUtf8()));
  EXPECT_TRUE(manager.checkHelperInstall());
  // Only the first four lines are compared, since the second check may have logged more by now.
  EXPECT_EQ(log.lines().mid(0, 4),
            (QStringList{"check result: noFound", "need to install helper",
                         "[XXX] installHelperDaemon", "pkexec result: 0"}));

  // SetUp set `remove_pause` to 0, otherwise its default is 5 s.
  manager.removeInstallHelper();
  EXPECT_FALSE(QFile::exists(where.installed_path));
  EXPECT_FALSE(QFile::exists(socket_unit.fileName()));
  EXPECT_FALSE(QFile::exists(service_unit.fileName()));

  QFile f(record);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  // Both scripts came on standard input to "/bin/sh -s", never from a file.
  EXPECT_EQ(text.count("args: /bin/sh -s\n"), 2) << text.toStdString();
  EXPECT_TRUE(text.contains(manager.install_script()));
  EXPECT_TRUE(text.contains(manager.remove_script()));
  // Installing enables the socket unit, reloads systemd and then restarts the socket; removing
  // stops socket and service before it disables the socket.
  const QStringList order = {
      "systemctl --global enable com.tesvo.zorvik.ProxyConfigHelper.socket",
      "systemctl --user daemon-reload",
      "systemctl --user restart com.tesvo.zorvik.ProxyConfigHelper.socket",
      "systemctl --user stop com.tesvo.zorvik.ProxyConfigHelper.socket com.tesvo.zorvik.ProxyConfigHelper.service",
      "systemctl --global disable com.tesvo.zorvik.ProxyConfigHelper.socket"};
  qsizetype at = 0;
  for (const auto& line : order) {
    const auto found = text.indexOf(line + "\n", at);
    EXPECT_GE(found, at) << line.toStdString() << "\n" << text.toStdString();
    // Each search starts at the previous match, so a line that occurs only earlier counts as
    // missing. After a miss (-1) the position stays, and the remaining lines are still checked.
    at = found < 0 ? at : found;
  }

  // Declining the install ends the application through the quit it was given.
  alerts.answer = 1;
  bool quit = false;
  manager.set_quit([&] { quit = true; });
  // The helper was removed above, so this check has to ask again; this time the answer must lead
  // to quit and leave nothing installed.
  EXPECT_FALSE(manager.checkHelperInstall());
  EXPECT_TRUE(quit);
  EXPECT_FALSE(QFile::exists(where.installed_path));
}

}  // namespace
}  // namespace zorvik
