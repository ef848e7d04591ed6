// The periodic task of a run: every period it reports the proxied traffic to
// the host (Flow, Sync) and to the service, and ends the run when the quota
// is used up or the service answers a trace report with "Terminal".
#pragma once

#include "runtime/runtime_msg.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace zorvik {

inline constexpr std::chrono::milliseconds kControlPeriod{10'000};

// Tick deadlines anchored at the first tick: tick n is due at first + n *
// period. Ticks that came due while a slow tick was being handled are not
// skipped; they fall due at once, one after another, until the schedule is
// caught up.
class TickSchedule {
 public:
  using clock = std::chrono::steady_clock;

  TickSchedule(clock::time_point first, clock::duration period) noexcept
      : first_(first), period_(period) {}

  clock::time_point next_due() const noexcept { return first_ + period_ * ticks_; }
  void advance() noexcept { ++ticks_; }

 private:
  clock::time_point first_;
  clock::duration period_;
  std::int64_t ticks_ = 0;
};

// Runs until the quota is used up or the service asks to end; returns then.
// Aborted (cancelled) by the run's teardown otherwise.
boost::asio::awaitable<void> control_loop(std::shared_ptr<TrafficCounters> counters,
                                          std::shared_ptr<RuntimeInterface> interface,
                                          std::shared_ptr<RuntimeMsgOutput> output,
                                          std::int64_t line_id,
                                          std::chrono::steady_clock::duration period);

}  // namespace zorvik
