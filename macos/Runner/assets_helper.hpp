// Pushes the rule files the UI marked as changed to the tunnel service, 2 s
// after each tunnel start, when the service's copy differs in size.
#pragma once

#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/user_defaults.hpp"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace zorvik {

// Counts background work that refers to its owner, so the owner's
// destructor can wait for it.
class PendingWork {
 public:
  // Wraps `work` so that it counts as pending until it has run.
  std::function<void()> wrap(std::function<void()> work);
  void wait();

 private:
  std::mutex lock_;
  std::condition_variable done_;
  int count_ = 0;
};

class AssetsHelper {
 public:
  ~AssetsHelper();
  // `acl_dir`: the app-group container's "acl" folder; empty when there is
  // no container.
  AssetsHelper(platform::Dispatcher& dispatcher, platform::UserDefaults& defaults,
               TunnelManager& tunnel, QString acl_dir,
               std::chrono::milliseconds delay = std::chrono::seconds(2));

  std::optional<QString> aclDir() const;
  qint64 getManualAclSize() const;
  qint64 getPlatformAclSize() const;
  std::optional<QString> getManualAclContent() const;
  std::optional<QString> getPlatformAclContent() const;

  // Schedules one sync run and returns at once.
  void sync_acl();

  // A size reply as a decimal integer: optional sign, digits, nothing else,
  // within 64 bits.
  static std::optional<qint64> read_size(const std::optional<QByteArray>& reply);

 private:
  struct Kind;
  void run();
  void ask(const Kind& kind);

  platform::Dispatcher& dispatcher_;
  platform::UserDefaults& defaults_;
  TunnelManager& tunnel_;
  QString acl_dir_;
  std::chrono::milliseconds delay_;
  PendingWork pending_;
};

}  // namespace zorvik
