// The holder of the current outbound: one (tag, ready outbound) pair that the
// engine start replaces and every new connection copies.
//
// The pair lives behind a shared_ptr in a cell guarded by a reader-writer
// lock held only for the pointer copy (never while the outbound is copied),
// so readers do not wait for one another beyond a few atomic operations, and
// the start waits only for readers inside that short section.
// (std::atomic<std::shared_ptr> of libstdc++ 12 is not lock-free and is
// reported by ThreadSanitizer; this cell is neither.)
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "outbound/outbound_conf.hpp"

namespace zorvik {

class ConnPools;

class OutboundManager {
 public:
  OutboundManager() = default;
  OutboundManager(const OutboundManager&) = delete;
  OutboundManager& operator=(const OutboundManager&) = delete;

  // A complete, independent copy of the current outbound, or none before the
  // first store. Only the rate limiter's state and the Shadowsocks identity
  // keys are shared with the stored value (by reference count).
  std::optional<OutboundConf> get_outbound() const;

  // The current tag, or none.
  std::optional<std::string> tag() const;

  // Swaps in a new pair. The previous pair is released once the last reader
  // that loaded it has made its copy.
  void store(std::string tag, OutboundConf conf);

 private:
  struct Entry {
    std::string tag;
    OutboundConf conf;
  };

  std::shared_ptr<const Entry> load() const;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Entry> current_;
};

}  // namespace zorvik
