// A process-local notification centre: named notifications with a map of
// values, delivered synchronously on the posting thread to every observer of
// that name. Safe to use from any thread.
#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zorvik::platform {

class NotificationCenter {
 public:
  using Observer = std::function<void(const QVariantMap& user_info)>;
  using Token = std::uint64_t;

  // Token 0 is never issued; remove_observer(0) does nothing.
  Token add_observer(const QString& name, Observer observer);
  void remove_observer(Token token);
  // Calls every observer of `name` on this thread. An observer removed while
  // a post runs on another thread may still see that one notification.
  void post(const QString& name, const QVariantMap& user_info = {});
  std::size_t observer_count(const QString& name) const;

  // The in-process centre (local notifications).
  static NotificationCenter& default_center();
  // Stands in for the system-wide notify centre that the tunnel extension
  // posts to.
  static NotificationCenter& darwin_center();

 private:
  struct Entry {
    QString name;
    std::shared_ptr<const Observer> observer;
  };
  mutable std::mutex mutex_;
  Token next_ = 1;
  std::map<Token, Entry> entries_;
};

}  // namespace zorvik::platform
