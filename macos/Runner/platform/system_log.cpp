#include "macos/Runner/platform/system_log.hpp"

#include <syslog.h>

namespace zorvik::platform {

Syslog::Syslog() { ::openlog("zorvik", LOG_PID, LOG_USER); }

void Syslog::log_default(const QString& line) {
  // The text goes as an argument, never as the format.
  ::syslog(LOG_NOTICE, "%s", line.toUtf8().constData());
}

void RecordingSystemLog::log_default(const QString& line) {
  std::lock_guard lock(mutex_);
  lines_.append(line);
}

QStringList RecordingSystemLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace zorvik::platform
