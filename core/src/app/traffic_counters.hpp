// Bytes carried by proxied connections since the set-up: one pair shared by
// every copy of a routing context, added to by the proxy paths (atomic adds,
// no lock), read by the control loop. Direct connections are not counted.
#pragma once

#include <atomic>
#include <cstdint>

namespace zorvik {

struct TrafficCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};

  void add_sent(std::uint64_t n) noexcept { sent.fetch_add(n, std::memory_order_relaxed); }
  void add_received(std::uint64_t n) noexcept {
    received.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace zorvik
