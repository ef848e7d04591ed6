/*
 * Keeps observers in a map ordered by token, under one mutex. post() collects the matching ones
 * under the lock and calls them after releasing it, in the order they were added.
 */
#include "macos/Runner/platform/notification_center.hpp"

#include <vector>

namespace zorvik::platform {

NotificationCenter::Token NotificationCenter::add_observer(const QString& name, Observer observer) {
  std::lock_guard lock(mutex_);
  const Token token = next_++;
  entries_.emplace(token, Entry{name, std::make_shared<const Observer>(std::move(observer))});
  return token;
}

void NotificationCenter::remove_observer(Token token) {
  // Declared before the lock, so it is destroyed after the unlock: if this is the last reference,
  // the observer's captures are freed without the mutex held.
  std::shared_ptr<const Observer> released;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  released = std::move(it->second.observer);
  entries_.erase(it);
}

void NotificationCenter::post(const QString& name, const QVariantMap& user_info) {
  std::vector<std::shared_ptr<const Observer>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : entries_) {
      // The shared pointer keeps the observer alive through the calls below, even if it is removed
      // meanwhile.
      if (entry.name == name) targets.push_back(entry.observer);
    }
  }
  // Outside the lock: an observer may add or remove observers itself.
  for (const auto& observer : targets) {
    // Calling an empty std::function would throw.
    if (*observer) (*observer)(user_info);
  }
}

std::size_t NotificationCenter::observer_count(const QString& name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [token, entry] : entries_) n += entry.name == name ? 1 : 0;
  return n;
}

NotificationCenter& NotificationCenter::default_center() {
  static auto* center = new NotificationCenter;  // outlives late engine threads
  return *center;
}

NotificationCenter& NotificationCenter::darwin_center() {
  static auto* center = new NotificationCenter;
  return *center;
}

}  // namespace zorvik::platform
