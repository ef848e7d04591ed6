#include "outbound/manager.hpp"

#include <mutex>
#include <utility>

namespace zorvik {

std::shared_ptr<const OutboundManager::Entry> OutboundManager::load() const {
  const std::shared_lock lock(mutex_);
  return current_;
}

std::optional<OutboundConf> OutboundManager::get_outbound() const {
  // Copied under the shared lock: readers never block one another, and this
  // spares the two reference-count changes on the shared entry that every
  // reader would otherwise make on one cache line.
  const std::shared_lock lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->conf;
}

std::optional<std::string> OutboundManager::tag() const {
  const auto entry = load();
  if (!entry) return std::nullopt;
  return entry->tag;
}

void OutboundManager::store(std::string tag, OutboundConf conf) {
  auto next = std::make_shared<const Entry>(Entry{std::move(tag), std::move(conf)});
  std::shared_ptr<const Entry> previous;
  {
    const std::unique_lock lock(mutex_);
    previous = std::exchange(current_, std::move(next));
  }
  // `previous` is released here, outside the lock (or later by the last
  // reader still copying from it).
}

}  // namespace zorvik
