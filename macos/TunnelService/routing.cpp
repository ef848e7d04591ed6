#include "macos/TunnelService/routing.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>

namespace zorvik::tunnel {
namespace {

// `ip rule del` removes one matching rule per call; a few stale copies (a
// crash between add and journal) are removed too, within this bound.
constexpr int max_rule_copies = 8;

}  // namespace

CommandResult ProcessRunner::run(const QStringList& argv) {
  CommandResult result;
  if (argv.isEmpty()) return result;
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(argv.front(), argv.mid(1));
  if (!p.waitForStarted(limit_ms_)) {
    result.output = p.errorString();
    return result;
  }
  if (!p.waitForFinished(limit_ms_)) {
    p.kill();
    p.waitForFinished(1000);
    result.output = QStringLiteral("timed out");
    return result;
  }
  result.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  result.output = QString::fromUtf8(p.readAll()).trimmed();
  return result;
}

TunnelRouting::TunnelRouting(RouteSettings settings, CommandRunner& runner, QString journal_path,
                             QString ip)
    : settings_(std::move(settings)), runner_(runner), journal_(std::move(journal_path)),
      ip_(std::move(ip)) {}

bool TunnelRouting::has_journal() const { return QFileInfo::exists(journal_); }

bool TunnelRouting::write_journal() const {
  QDir().mkpath(QFileInfo(journal_).absolutePath());
  QSaveFile f(journal_);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QJsonObject o{{"device", settings_.device},
                      {"address", settings_.address},
                      {"table", static_cast<qint64>(settings_.table)},
                      {"mark", static_cast<qint64>(settings_.mark)},
                      {"priority", static_cast<qint64>(settings_.priority)},
                      {"address6", settings_.address6}};
  f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
  return f.commit();
}

std::optional<RouteSettings> TunnelRouting::read_journal() const {
  QFile f(journal_);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const auto o = QJsonDocument::fromJson(f.read(4096)).object();
  RouteSettings s = settings_;
  // A journal that does not read falls back to this build's settings: those
  // are what a run of this build set.
  if (o.value("device").isString()) s.device = o.value("device").toString();
  if (o.value("address").isString()) s.address = o.value("address").toString();
  if (o.value("table").isDouble()) s.table = static_cast<std::uint32_t>(o.value("table").toDouble());
  if (o.value("mark").isDouble()) s.mark = static_cast<std::uint32_t>(o.value("mark").toDouble());
  if (o.value("priority").isDouble()) {
    s.priority = static_cast<std::uint32_t>(o.value("priority").toDouble());
  }
  // A journal that reads but names no IPv6 address: the run routed no IPv6.
  if (o.value("address6").isString()) {
    s.address6 = o.value("address6").toString();
  } else if (!o.isEmpty()) {
    s.address6.clear();
  }
  return s;
}

bool TunnelRouting::ipv6_on(const QString& device) {
  const auto r = runner_.run({"sysctl", "-n", "net.ipv6.conf." + device + ".disable_ipv6"});
  return r.exit_code == 0 && r.output == QLatin1String("0");
}

std::optional<QString> TunnelRouting::step(const QStringList& args) {
  const auto r = runner_.run(QStringList{ip_} + args);
  if (r.exit_code == 0) return std::nullopt;
  return QStringLiteral("%1 %2 failed: %3")
      .arg(ip_, args.join(' '), r.output.isEmpty() ? QString::number(r.exit_code) : r.output);
}

std::optional<QString> TunnelRouting::apply() {
  // Leftovers of an earlier run go first, so the rules never stack up.
  if (has_journal()) {
    if (auto err = restore()) return "cannot clear the earlier routing: " + *err;
  }
  // IPv6 traffic goes into the tun too, unless the device has no IPv6.
  const QString wanted6 = settings_.address6;
  if (!wanted6.isEmpty() && !ipv6_on(settings_.device)) settings_.address6.clear();
  const bool ipv6 = !settings_.address6.isEmpty();
  const bool journalled = write_journal();
  settings_.address6 = wanted6;
  if (!journalled) return QStringLiteral("cannot write the routing journal ") + journal_;
  const QString table = QString::number(settings_.table);
  const QString mark = QStringLiteral("0x") + QString::number(settings_.mark, 16);
  const QString priority = QString::number(settings_.priority);
  const QString next = QString::number(settings_.priority + 1);
  QList<QStringList> steps{
      {"addr", "replace", settings_.address, "dev", settings_.device},
      {"link", "set", "dev", settings_.device, "mtu", QString::number(settings_.mtu), "up"},
      {"route", "replace", "default", "dev", settings_.device, "table", table},
      {"rule", "add", "priority", priority, "lookup", "main", "suppress_prefixlength", "0"},
      {"rule", "add", "priority", next, "not", "fwmark", mark, "lookup", table},
  };
  if (ipv6) {
    steps << QStringList{"-6", "addr", "replace", settings_.address6, "dev", settings_.device, "nodad"}
          << QStringList{"-6", "route", "replace", "default", "dev", settings_.device, "table", table}
          << QStringList{"-6", "rule", "add", "priority", priority, "lookup", "main", "suppress_prefixlength", "0"}
          << QStringList{"-6", "rule", "add", "priority", next, "not", "fwmark", mark, "lookup", table};
  }
  for (const auto& s : steps) {
    if (auto err = step(s)) {
      restore();
      return err;
    }
  }
  return std::nullopt;
}

std::optional<QString> TunnelRouting::restore() {
  const auto journalled = read_journal();
  if (!journalled) return std::nullopt;
  const RouteSettings& s = *journalled;
  const QString table = QString::number(s.table);
  std::optional<QString> failure;
  const bool ipv6 = !s.address6.isEmpty();
  // Rules first: from here on no packet is sent into the tun.
  QList<QStringList> families{{}};
  if (ipv6) families << QStringList{"-6"};
  for (const auto& family : families) {
    for (const std::uint32_t priority : {s.priority + 1, s.priority}) {
      const QStringList del = QStringList{ip_} + family + QStringList{"rule", "del", "priority", QString::number(priority)};
      for (int i = 0; i < max_rule_copies; ++i) {
        const auto r = runner_.run(del);
        if (r.exit_code != 0) {
          // "No such file or directory" (exit 2) is the normal end: none left.
          if (r.exit_code != 2 && !failure) failure = del.mid(1).join(' ') + ": " + r.output;
          break;
        }
      }
    }
  }
  // The device's address (and with it its local routes) goes; a device that
  // went with the service's descriptor has none to remove.
  runner_.run({ip_, "addr", "del", s.address, "dev", s.device});
  if (ipv6) {
    runner_.run({ip_, "-6", "addr", "del", s.address6, "dev", s.device});
    runner_.run({ip_, "-6", "route", "flush", "table", table});
    const auto left6 = runner_.run({ip_, "-6", "route", "show", "table", table});
    if (left6.exit_code == 0 && !left6.output.isEmpty() && !failure) {
      failure = "IPv6 routes left in table " + table + ": " + left6.output;
    }
  }
  // The table goes; a missing table (already empty) is no failure.
  runner_.run({ip_, "route", "flush", "table", table});
  const auto left = runner_.run({ip_, "route", "show", "table", table});
  if (left.exit_code == 0 && !left.output.isEmpty() && !failure) {
    failure = "routes left in table " + table + ": " + left.output;
  }
  if (failure) return failure;
  QFile::remove(journal_);
  return std::nullopt;
}

}  // namespace zorvik::tunnel
