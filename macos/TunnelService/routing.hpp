// The service's routing while the tunnel runs, and putting it back.
//
// Nothing in the main table changes. Two policy rules and one table of our
// own send the machine's traffic into the tun device:
//
//   priority P    lookup main suppress_prefixlength 0   (every main route but the defaults)
//   priority P+1  not fwmark M lookup T                 (T: default dev <tun>)
//
// The same two rules and table for IPv6 when the device has IPv6, so that
// IPv6 traffic does not pass the tunnel by.
//
// The engine marks its own sockets with M, so its connections to the line
// skip rule P+1 and leave by the machine's own default route: no loop.
// What was set is written to a journal first; restore() removes exactly that
// (from the journal, so a later build with other settings still cleans up)
// and is safe to run any number of times, also after a crash.
#pragma once

#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QString>
#include <QStringList>

#include <optional>

namespace zorvik::tunnel {

struct CommandResult {
  int exit_code = -1;  // -1: did not start or did not finish in time
  QString output;      // standard error and output, trimmed
};

// Runs one program with arguments (no shell), bounded in time.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult run(const QStringList& argv) = 0;
};

class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(int limit_ms = 10000) : limit_ms_(limit_ms) {}
  CommandResult run(const QStringList& argv) override;

 private:
  int limit_ms_;
};

class TunnelRouting {
 public:
  TunnelRouting(RouteSettings settings, CommandRunner& runner, QString journal_path,
                QString ip = QStringLiteral("ip"));

  // Gives the (already created) device its address, brings it up and adds
  // the table and the rules. On a failure what was added is removed again
  // and the failure's text comes back.
  std::optional<QString> apply();
  // Removes what apply() (of this or an earlier process) added, as the
  // journal records it; nothing when there is no journal. The text of a
  // step that failed, if any; the journal is kept then, for the next try.
  std::optional<QString> restore();
  bool has_journal() const;

  const RouteSettings& settings() const { return settings_; }

 private:
  bool write_journal() const;
  std::optional<RouteSettings> read_journal() const;
  std::optional<QString> step(const QStringList& args);
  // Whether the device has IPv6 (the kernel's switch for it, read through
  // the runner so that it is the device's own network namespace).
  bool ipv6_on(const QString& device);

  RouteSettings settings_;
  CommandRunner& runner_;
  QString journal_;
  QString ip_;
};

}  // namespace zorvik::tunnel
