/*
 * Limits throughput by counting cells against one atomic arrival time. from_ratelimit turns the
 * setting into an interval and a tolerance, and acquire decides without a lock whether a request
 * passes, must wait or is larger than the bucket. Times must come from now_ns() of the same limit,
 * as they count from its start.
 */
#include "outbound/rate_limit.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace zorvik {

namespace {

class RateLimitCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ratelimit"; }
  std::string message(int capacity) const override {
    return "ratelimit: chunk exceeds burst (bucket capacity " + std::to_string(capacity) +
           " cells)";
  }
};

}  // namespace

boost::system::error_code exceeds_burst_error(std::uint64_t capacity_cells) noexcept {
  static const RateLimitCategory category;
  // The value is kept at 1 or more, since an error code of 0 would read as success, and cut to
  // what an int holds.
  const auto capacity = std::min<std::uint64_t>(
      std::max<std::uint64_t>(capacity_cells, 1), std::numeric_limits<int>::max());
  return {static_cast<int>(capacity), category};
}

GcraLimiter::Decision GcraLimiter::acquire(std::uint32_t cells, std::uint64_t now_ns) noexcept {
  if (cells == 0) return {Decision::Outcome::allowed};
  const std::uint64_t extra = (std::uint64_t{cells} - 1) * interval_ns_;
  if (extra > tolerance_ns_) return {Decision::Outcome::exceeds_burst};
  std::uint64_t tat = tat_ns_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t base = tat == 0 ? now_ns : tat;
    // Allowed unless now < base + extra - tolerance.
    const std::uint64_t earliest = base + extra > tolerance_ns_ ? base + extra - tolerance_ns_ : 0;
    if (now_ns < earliest) return {Decision::Outcome::wait, earliest};
    // With interval 10 and tolerance 20, three cells at time 100 move an unset state to 130; one
    // more cell then has to wait until 110.
    const std::uint64_t next = std::max(base, now_ns) + interval_ns_ + extra;
    if (tat_ns_.compare_exchange_weak(tat, next, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
      return {Decision::Outcome::allowed};
    }
  }
}

std::optional<OutboundRateLimit> OutboundRateLimit::from_ratelimit(
    std::optional<std::int32_t> ratelimit) {
  if (!ratelimit || *ratelimit <= 0) return std::nullopt;
  constexpr std::uint64_t kNanos = 1'000'000'000;
  const std::uint64_t cells = std::min<std::uint64_t>(std::uint64_t(*ratelimit) * 1024, kNanos);
  const std::uint64_t interval = std::max<std::uint64_t>(kNanos / cells, 1);
  // A ratelimit of 1 gives 1024 cells, an interval of 976562 ns and, as 1024 / 50 is below 64, a
  // burst of 64.
  const std::uint64_t burst = std::min<std::uint64_t>(std::max<std::uint64_t>(cells / 50, 64), cells);
  OutboundRateLimit limit;
  limit.start = std::chrono::steady_clock::now();
  limit.limiter = std::make_shared<GcraLimiter>(interval, (burst - 1) * interval);
  limit.bytes_per_second = cells * kCellBytes;
  return limit;
}

std::uint64_t OutboundRateLimit::now_ns() const noexcept {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace zorvik
