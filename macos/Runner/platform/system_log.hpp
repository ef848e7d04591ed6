// The system log (syslog on Linux).
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

namespace zorvik::platform {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // One line at the default (notice) level.
  virtual void log_default(const QString& line) = 0;
};

class Syslog final : public SystemLog {
 public:
  Syslog();
  void log_default(const QString& line) override;
};

// Keeps the lines, for tests.
class RecordingSystemLog final : public SystemLog {
 public:
  void log_default(const QString& line) override;
  QStringList lines() const;

 private:
  mutable std::mutex mutex_;
  QStringList lines_;
};

}  // namespace zorvik::platform
