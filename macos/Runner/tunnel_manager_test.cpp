// The tunnel manager against the real tunnel service (over the stand-in
// engine) in a network namespace of its own, installed through a recording
// pkexec that runs the script under a temporary root.
#include "macos/Runner/tunnel_manager.hpp"
#include "macos/Runner/alerts.hpp"
#include "macos/Runner/test_support.hpp"

#include "macos/Runner/platform/system_log.hpp"
#include "macos/Runner/platform/user_defaults.hpp"
#include "macos/TunnelService/netns_test_support.hpp"
#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>

#include <thread>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

class RecordingLog final : public platform::SystemLog {
 public:
  void log_default(const QString&) override {}
};

void write_file(const QString& path, const QByteArray& data, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
  f.close();
  if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class TunnelManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    // No IPv6 link-local addresses arriving late into the snapshots.
  ns_.must({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
  ns_.must({"ip", "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-far"});
    ns_.must({"ip", "addr", "add", "192.0.2.2/24", "dev", "uplink"});
    ns_.must({"ip", "link", "set", "uplink", "up"});
  ns_.must({"ip", "link", "set", "uplink-far", "up"});
    ns_.must({"ip", "route", "add", "default", "via", "192.0.2.1"});
    before_ = ns_.routing_snapshot();
    root_ = tmp_.path();
    where_.bundled_service = ZORVIK_TUNNEL_SERVICE_PROGRAM;
    where_.bundled_engine = root_ + "/bundle/libzorvik_engine.so";
    write_file(where_.bundled_engine, "engine");
    where_.installed_dir = root_ + "/usr/local/libexec/zorvik";
    where_.unit_dir = root_ + "/etc/systemd/system";
    where_.socket_path = root_ + "/run/tunnel.sock";
    where_.pending_marker = root_ + "/state/tunnel-approval-pending";
    where_.user_id = 0;
    // pkexec: records the script, answers with $FAKE_PKEXEC_CODE, and when
    // that is 0 runs it as root would.
    where_.pkexec = root_ + "/bin/pkexec";
    write_file(where_.pkexec,
               "#!/bin/sh\ncat > \"$FAKE_ROOT/pkexec.$$.script\"\necho \"$@\" >> \"$FAKE_ROOT/pkexec.calls\"\n"
               "code=$(cat \"$FAKE_ROOT/pkexec.code\" 2>/dev/null || echo 0)\n"
               "[ \"$code\" = 0 ] || exit \"$code\"\nexec /bin/sh \"$FAKE_ROOT/pkexec.$$.script\"\n",
               true);
    // systemctl: records; "restart" starts the installed service in the
    // namespace as the unit's ExecStart line says.
    where_.systemctl = root_ + "/bin/systemctl";
    write_file(where_.systemctl,
               "#!/bin/sh\necho \"$@\" >> \"$FAKE_ROOT/systemctl.calls\"\n"
               "case \"$1\" in restart)\n"
               "  [ -f \"$FAKE_ROOT/service.pid\" ] && kill $(cat \"$FAKE_ROOT/service.pid\") 2>/dev/null && sleep 0.3\n"
               "  exec_start=$(sed -n 's/^ExecStart=//p' \"$FAKE_ROOT/etc/systemd/system/$2\")\n"
               "  ip netns exec \"$FAKE_NETNS\" $exec_start --socket \"$FAKE_ROOT/run/tunnel.sock\" "
               "--state-dir \"$FAKE_ROOT/var/lib/zorvik-tunnel\" > \"$FAKE_ROOT/service.log\" 2>&1 &\n"
               "  echo $! > \"$FAKE_ROOT/service.pid\";;\n"
               "is-enabled) echo disabled;;\nesac\nexit 0\n",
               true);
    qputenv("FAKE_ROOT", root_.toUtf8());
    qputenv("FAKE_NETNS", ns_.name().toUtf8());
    // The stand-in engine lives beside the service program.
    qputenv("LD_LIBRARY_PATH", QFileInfo(ZORVIK_TUNNEL_SERVICE_PROGRAM).absolutePath().toUtf8());
  }
  void TearDown() override {
    const QByteArray pid = read_file(root_ + "/service.pid").trimmed();
    if (!pid.isEmpty()) QProcess::execute("kill", {QString::fromLatin1(pid)});
  }
  std::unique_ptr<LinuxTunnelManager> manager(const QString& version = QStringLiteral(ZORVIK_TEST_VERSION)) {
    return std::make_unique<LinuxTunnelManager>(where_, version, dispatcher_, log_, local_, darwin_,
                                                defaults_, root_ + "/acl");
  }
  QStringList lines(const QString& name) {
    return QString::fromUtf8(read_file(root_ + "/" + name)).split('\n', Qt::SkipEmptyParts);
  }

  tunnel::testing::Netns ns_{"tmgr"};
  QTemporaryDir tmp_;
  QString root_;
  QString before_;
  TunnelInstallation where_;
  platform::QtDispatcher dispatcher_;
  RecordingLog log_;
  platform::NotificationCenter local_;
  platform::NotificationCenter darwin_;
  platform::MemoryUserDefaults defaults_;
};

TEST_F(TunnelManagerTest, InstallWaitsForApprovalThenInstallsAndReplacesAnotherVersion) {
  auto m = manager();
  EXPECT_EQ(m->querySystemExtension(), (ExtensionState{ExtensionState::Kind::notInstalled, {}}));

  // The password prompt dismissed: nothing installed, the next start finds
  // the installation waiting for the user and says so.
  write_file(root_ + "/pkexec.code", "126");
  int approvals = 0;
  local_.add_observer(ExtensionNeedsUserApproval, [&](const QVariantMap&) { ++approvals; });
  EXPECT_FALSE(m->ensureSystemExtensionInstalled());
  EXPECT_EQ(m->querySystemExtension(), (ExtensionState{ExtensionState::Kind::waitingForUser, {}}));
  EXPECT_FALSE(m->ensureSystemExtensionInstalled());
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(lines("pkexec.calls"), (QStringList{"/bin/sh -s"}));

  // Approved: the script installs the program, the library and the unit.
  write_file(root_ + "/pkexec.code", "0");
  EXPECT_TRUE(m->installSystemExtension());
  EXPECT_FALSE(QFile::exists(where_.pending_marker));
  EXPECT_TRUE(QFileInfo(where_.installed_service()).isExecutable());
  EXPECT_EQ(read_file(where_.installed_dir + "/libzorvik_engine.so"), "engine");
  const QString unit = QString::fromUtf8(read_file(where_.unit_dir + "/com.tesvo.zorvik.tunnel.service"));
  EXPECT_TRUE(unit.contains("ExecStart=" + where_.installed_service() + " --allow-uid 0\n"));
  EXPECT_TRUE(unit.contains("ExecStopPost=" + where_.installed_service() + " --restore\n"));
  EXPECT_EQ(lines("systemctl.calls"),
            (QStringList{"daemon-reload", "enable com.tesvo.zorvik.tunnel.service",
                         "restart com.tesvo.zorvik.tunnel.service"}));
  EXPECT_EQ(m->querySystemExtension(),
            (ExtensionState{ExtensionState::Kind::active, QStringLiteral(ZORVIK_TEST_VERSION)}));
  EXPECT_TRUE(m->ensureSystemExtensionInstalled());
  EXPECT_EQ(lines("pkexec.calls").size(), 2);

  // A host of another version replaces the service, higher or lower.
  auto other = manager("0.0.1");
  EXPECT_TRUE(other->ensureSystemExtensionInstalled());
  EXPECT_EQ(lines("pkexec.calls").size(), 3);
}

TEST_F(TunnelManagerTest, StartRoutesIntoTheTunStopRestoresAndAKilledServiceRestoresAtItsNextStart) {
  write_file(root_ + "/pkexec.code", "0");
  auto m = manager();
  ASSERT_TRUE(m->installSystemExtension());
  ASSERT_TRUE(pump_until([&] { return m->status() == 1; }, 10s));

  // A start before any set-up starts nothing.
  m->startTunnel(QStringLiteral("{\"id\":1}"));
  EXPECT_EQ(m->status(), 1);

  // Rule files: the host's changed manual file reaches the service's copy.
  // The first start seeds the service's copies from the host's folder.
  write_file(root_ + "/acl/acl_manual.conf", "[Rule]\n");
  write_file(root_ + "/acl/acl_main.conf", "[Rule]\n");
  QStringList texts;
  darwin_.add_observer(tunnel::messages_waiting, [&](const QVariantMap&) {
    m->sendMessage("fetchMessages", "", [&](std::optional<QByteArray> data) {
      if (data) QMetaObject::invokeMethod(qApp, [&texts, d = *data] { texts << QString::fromUtf8(d); });
    });
  });

  m->set_b_env({"ENV", "{}"});
  m->start_mode_tun(QStringLiteral("{\"id\":1,\"tag\":\"t\"}"));
  ASSERT_TRUE(pump_until([&] { return m->status() == 3; }, 20s)) << read_file(root_ + "/service.log").toStdString();
  EXPECT_TRUE(ns_.must({"ip", "route", "get", "203.0.113.9"}).contains("dev zorvik0"));
  EXPECT_TRUE(ns_.must({"ip", "route", "get", "203.0.113.9", "mark", "0x7a56"}).contains("dev uplink"));
  ASSERT_TRUE(pump_until([&] { return texts.join("").contains("Started|"); }, 10s));
  const QString copy = root_ + "/var/lib/zorvik-tunnel/acl/acl_manual.conf";
  EXPECT_EQ(read_file(copy), "[Rule]\n");
  // Then the UI changes the manual file and marks it: the sync after a
  // start pushes it, checked, into the service's copy.
  write_file(root_ + "/acl/acl_manual.conf", "[Rule]\nDOMAIN-SUFFIX,new.test,PROXY\n");
  defaults_.set_bool("sync_acl_manual", true);
  m->assets().sync_acl();
  ASSERT_TRUE(pump_until([&] { return !defaults_.bool_for_key("sync_acl_manual"); }, 10s));
  ASSERT_TRUE(pump_until([&] { return read_file(copy) == "[Rule]\nDOMAIN-SUFFIX,new.test,PROXY\n"; }, 10s));
  EXPECT_EQ(read_file(root_ + "/var/lib/zorvik-tunnel/acl/acl_main.conf"), "[Rule]\n");

  // A start while connected stops the tunnel; routing is as before.
  m->startTunnel(QStringLiteral("{\"id\":1}"));
  EXPECT_EQ(m->status(), 1);
  EXPECT_EQ(ns_.routing_snapshot().toStdString(), before_.toStdString());

  // Started again, then the service is killed: the next start of the
  // service finds the journal and puts routing back.
  m->start_mode_tun(QStringLiteral("{\"id\":1,\"tag\":\"t\"}"));
  ASSERT_TRUE(pump_until([&] { return m->status() == 3; }, 20s));
  EXPECT_NE(ns_.routing_snapshot(), before_);
  QProcess::execute("kill", {"-9", QString::fromLatin1(read_file(root_ + "/service.pid").trimmed())});
  ASSERT_TRUE(pump_until([&] { return m->status() == 0; }, 10s));
  QProcess::execute(where_.systemctl, {"restart", "com.tesvo.zorvik.tunnel.service"});
  ASSERT_TRUE(pump_until([&] { return m->status() == 1; }, 10s));
  EXPECT_EQ(ns_.routing_snapshot().toStdString(), before_.toStdString());
  EXPECT_TRUE(ns_.failures().isEmpty()) << ns_.failures().join('\n').toStdString();
}

// A scripted service on the socket: the start's answer is held back until
// the watch connection has shown what followed it, as happens when the
// thread that waits for that answer is slow to run.
class CrossingReports : public ::testing::Test {
 protected:
  void SetUp() override {
    where_.socket_path = tmp_.path() + "/tunnel.sock";
    where_.installed_dir = tmp_.path();
    ASSERT_TRUE(server_.listen(where_.socket_path));
    QObject::connect(&server_, &QLocalServer::newConnection, [this] {
      while (QLocalSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QLocalSocket::readyRead, [this, s] {
          while (s->canReadLine()) {
            const QString call = QJsonDocument::fromJson(s->readLine()).object().value("call").toString();
            if (call == "watch") {
              watcher_ = s;
              // A change that follows the answer at once goes in the same write.
              QByteArray out = QJsonDocument(QJsonObject{{"ok", true}, {"status", 1}, {"changes", 0}})
                                   .toJson(QJsonDocument::Compact) + '\n';
              if (!watch_tail_.isEmpty()) out += QJsonDocument(watch_tail_).toJson(QJsonDocument::Compact) + '\n';
              s->write(out);
              s->flush();
            } else if (call == "status") {
              send(s, {{"status", 1}, {"changes", 0}});
            } else if (call == "start") {
              send(watcher_, {{"event", "status"}, {"status", 2}, {"changes", 1}});
              send(watcher_, {{"event", "status"}, {"status", 3}, {"changes", 2}});
              starter_ = s;
            } else if (call == "stop") {
              send(watcher_, {{"event", "status"}, {"status", 1}, {"changes", 3}});
              send(s, {{"ok", true}, {"status", 1}, {"changes", 3}});
            }
          }
        });
      }
    });
  }
  static void send(QLocalSocket* s, const QJsonObject& o) {
    if (s == nullptr) return;
    s->write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
    s->flush();
  }

  QTemporaryDir tmp_;
  QLocalServer server_;
  QPointer<QLocalSocket> watcher_;
  QPointer<QLocalSocket> starter_;
  QJsonObject watch_tail_;
  TunnelInstallation where_;
  platform::QtDispatcher dispatcher_;
  RecordingLog log_;
  platform::NotificationCenter local_;
  platform::NotificationCenter darwin_;
  platform::MemoryUserDefaults defaults_;
};

TEST_F(CrossingReports, AStartAnswerThatArrivesAfterTheWatchShowedConnectedDoesNotTakeItBack) {
  LinuxTunnelManager m(where_, QStringLiteral(ZORVIK_TEST_VERSION), dispatcher_, log_, local_, darwin_,
                       defaults_, tmp_.path() + "/acl");
  ASSERT_TRUE(pump_until([&] { return m.status() == 1 && watcher_; }, 10s));
  m.set_b_env({"ENV", "{}"});
  std::thread starter([&] { m.startTunnel(QStringLiteral("{}")); });
  ASSERT_TRUE(pump_until([&] { return m.status() == 3 && starter_; }, 10s));
  send(starter_, {{"ok", true}, {"status", 2}, {"changes", 1}});
  starter.join();  // the answer is written; its thread reads it
  EXPECT_EQ(m.status(), 3);
  // A stop's answer and the watch agree; either order ends disconnected.
  std::thread stopper([&] { m.stop_now(); });
  ASSERT_TRUE(pump_until([&] { return m.status() == 1; }, 10s));
  stopper.join();
  EXPECT_EQ(m.status(), 1);
}

TEST_F(CrossingReports, AnEventInTheSameReadAsTheWatchAnswerIsTaken) {
  watch_tail_ = {{"event", "status"}, {"status", 3}, {"changes", 2}};
  LinuxTunnelManager m(where_, QStringLiteral(ZORVIK_TEST_VERSION), dispatcher_, log_, local_, darwin_,
                       defaults_, tmp_.path() + "/acl");
  EXPECT_TRUE(pump_until([&] { return m.status() == 3; }, 10s)) << m.status();
}

// The installation's two alerts as the user sees them, in both languages,
// shown through the notifications the manager posts; their first button
// approves or restarts.
TEST(TunnelAlerts, ApprovalAndRestartAlertsShowInChineseAndEnglishAndTheirFirstButtonActs) {
  struct Case {
    QLocale::Language language;
    const char* tag;
    QString approval_title;
    QString reboot_title;
  };
  const Case cases[] = {
      {QLocale::Chinese, "zh", QStringLiteral("需要启用网络扩展"), QStringLiteral("需要重启电脑")},
      {QLocale::English, "en", QStringLiteral("The network extension needs to be enabled"),
       QStringLiteral("The computer needs to restart")},
  };
  const QLocale saved;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    QLocale::setDefault(QLocale(c.language));
    const QString dir = QStringLiteral(ZORVIK_TEST_OUTPUT_DIR "/pictures/tunnel_alerts_%1").arg(c.tag);
    QDir(dir).removeRecursively();
    qputenv("ZORVIK_ALERT_PICTURES", dir.toUtf8());
    qputenv("ZORVIK_ALERT_ANSWER", "0");
    platform::QtDispatcher dispatcher;
    platform::NotificationCenter center;
    QtAlerts alerts;
    int approved = 0;
    int restarted = 0;
    ExtensionAlerts shown(center, dispatcher, alerts, [&] { ++approved; }, [&] { ++restarted; });
    EXPECT_EQ(localized(alert_text::extension_user_approval().message), c.approval_title);
    EXPECT_EQ(localized(alert_text::extension_reboot().message), c.reboot_title);
    center.post(QString::fromLatin1(ExtensionNeedsUserApproval));
    ASSERT_TRUE(pump_until([&] { return approved == 1; }, 10s));
    center.post(QString::fromLatin1(ExtensionNeedsReboot));
    ASSERT_TRUE(pump_until([&] { return restarted == 1; }, 10s));
    // Cancelled ("取消" / "稍后"): nothing runs.
    qputenv("ZORVIK_ALERT_ANSWER", "1");
    center.post(QString::fromLatin1(ExtensionNeedsUserApproval));
    center.post(QString::fromLatin1(ExtensionNeedsReboot));
    (void)pump_until([&] { return QDir(dir).entryList({"*.png"}).size() >= 4; }, 10s);
    testing::pump_for(200ms);
    EXPECT_EQ(approved, 1);
    EXPECT_EQ(restarted, 1);
    const QStringList pictures = QDir(dir).entryList({"*.png"}, QDir::Files, QDir::Name);
    ASSERT_GE(pictures.size(), 2);
    for (const auto& name : pictures) {
      const QImage image(dir + "/" + name);
      EXPECT_FALSE(image.isNull()) << name.toStdString();
      EXPECT_GT(image.width(), 100) << name.toStdString();
    }
  }
  QLocale::setDefault(saved);
  qunsetenv("ZORVIK_ALERT_PICTURES");
  qunsetenv("ZORVIK_ALERT_ANSWER");
}

}  // namespace
}  // namespace zorvik
