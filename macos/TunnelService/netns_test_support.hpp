// A throwaway network namespace for tests (`ip netns`), removed with
// everything in it when the fixture goes. Programs run in it through
// `ip netns exec`; the file system stays shared, so Unix sockets in a
// temporary folder reach across.
#pragma once

#include "macos/TunnelService/routing.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace zorvik::tunnel::testing {

class Netns final : public CommandRunner {
 public:
  explicit Netns(const QString& tag)
      : name_(QStringLiteral("zv-%1-%2").arg(tag).arg(::getpid())) {
    ProcessRunner local;
    local.run({"ip", "netns", "del", name_});
    ok_ = local.run({"ip", "netns", "add", name_}).exit_code == 0 &&
          run({"ip", "link", "set", "lo", "up"}).exit_code == 0;
  }
  ~Netns() override {
    ProcessRunner local;
    // Processes still inside go with it.
    local.run({"ip", "netns", "pids", name_});
    const auto pids = local.run({"ip", "netns", "pids", name_}).output.split('\n', Qt::SkipEmptyParts);
    for (const auto& pid : pids) local.run({"kill", "-9", pid.trimmed()});
    local.run({"ip", "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  const QString& name() const { return name_; }
  // argv run inside the namespace.
  QStringList wrap(const QStringList& argv) const { return QStringList{"ip", "netns", "exec", name_} + argv; }
  CommandResult run(const QStringList& argv) override { return ProcessRunner().run(wrap(argv)); }
  // Must succeed; the output.
  QString must(const QStringList& argv) {
    const auto r = run(argv);
    if (r.exit_code != 0) failures_ << argv.join(' ') + ": " + r.output;
    return r.output;
  }
  const QStringList& failures() const { return failures_; }
  // What routing looks like: every table and the rules of both families.
  QString routing_snapshot() {
    return run({"ip", "route", "show", "table", "all"}).output + "\n--\n" +
           run({"ip", "rule", "show"}).output + "\n--\n" + run({"ip", "-6", "rule", "show"}).output;
  }

 private:
  QString name_;
  bool ok_ = false;
  QStringList failures_;
};

}  // namespace zorvik::tunnel::testing
