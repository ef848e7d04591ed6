// The engine's logger on the system log: syslog (journald on Linux) under the
// identity "zorvik", the category ("core" or "fficommon") at the head of every
// record, every level let through. Records are written by a thread of the
// sink's own, so an engine worker that logs never waits on the system log;
// when that thread falls far behind, further records are dropped.
#pragma once

#include "common/log.hpp"

#include <cstddef>

namespace zorvik {

inline constexpr const char* kSystemLogIdent = "zorvik";

// The system-log calls the sink makes; the real ones by default.
struct SyslogApi {
  void (*open)(const char* ident, int option, int facility);
  void (*write)(int priority, const char* format, ...);
  static SyslogApi system() noexcept;
};

// Opens the system log with the engine's identity and returns the sink that
// writes to it: "[core] text" at the record's priority (trace and debug as
// debug, info, warn as warning, error).
log::Sink make_syslog_sink(SyslogApi api = SyslogApi::system(), std::size_t queue_limit = 1024);

// Installs the system-log sink as the engine's logger, once per process;
// later calls return at once.
void setup_logger();

}  // namespace zorvik
