// Pushes the rule files the UI marked as changed to the tunnel service, 2 s
// after each tunnel start, when the service's copy differs in size.
#pragma once

#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/user_defaults.hpp"

#include <QString>

#include <chrono>
#include <optional>

namespace zorvik {

class AssetsHelper {
 public:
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
};

}  // namespace zorvik
