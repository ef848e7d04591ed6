// The optional per-line rate limit of a ready outbound: a generic cell rate
// algorithm (GCRA) limiter counting cells of 1024 received bytes, shared by
// every snapshot of the outbound and so by all of its connections.
#pragma once

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zorvik {

// The shared limiter: one state word, the theoretical arrival time of the
// next cell in nanoseconds since the clock origin (0 while unset), changed
// only by compare-and-swap.
class GcraLimiter {
 public:
  GcraLimiter(std::uint64_t emission_interval_ns, std::uint64_t tolerance_ns) noexcept
      : interval_ns_(emission_interval_ns), tolerance_ns_(tolerance_ns) {}

  std::uint64_t emission_interval_ns() const noexcept { return interval_ns_; }
  std::uint64_t tolerance_ns() const noexcept { return tolerance_ns_; }
  // The bucket's capacity in cells.
  std::uint64_t burst() const noexcept { return tolerance_ns_ / interval_ns_ + 1; }

  struct Decision {
    enum class Outcome : std::uint8_t { allowed, wait, exceeds_burst } outcome;
    // For wait: the instant (ns since the origin) at which the request would
    // be allowed.
    std::uint64_t retry_at_ns = 0;
  };

  // Asks for `cells` cells at `now_ns`; on success they are taken.
  Decision acquire(std::uint32_t cells, std::uint64_t now_ns) noexcept;

 private:
  const std::uint64_t interval_ns_;
  const std::uint64_t tolerance_ns_;
  std::atomic<std::uint64_t> tat_ns_{0};
};

// The failure of a read that asks the limiter for more cells at once than its
// bucket holds, as an error code that carries the capacity:
// "ratelimit: chunk exceeds burst (bucket capacity N cells)", kind other.
boost::system::error_code exceeds_burst_error(std::uint64_t capacity_cells) noexcept;

struct OutboundRateLimit {
  static constexpr std::uint32_t kCellBytes = 1024;
  static constexpr std::uint32_t kCellsPerGrant = 16;

  // The clock origin, read when the limit was made.
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<GcraLimiter> limiter;
  std::uint64_t bytes_per_second = 0;
  std::uint32_t cells_per_grant = kCellsPerGrant;

  // The limit for `ratelimit` KiB/s; none for an unset value or one of 0 or
  // below. Cells per second c = min(L * 1024, 1e9), interval
  // max(1e9 / c, 1) ns, burst min(max(c / 50, 64), c), tolerance
  // (burst - 1) * interval.
  static std::optional<OutboundRateLimit> from_ratelimit(std::optional<std::int32_t> ratelimit);

  std::uint64_t now_ns() const noexcept;
};

}  // namespace zorvik
