// The clock of the Kelmor tunnel: the steady clock, or, for tests, a manual
// clock that moves only when told to. Every deadline, pause and tick of the
// tunnel (login, drive task, registry, streams) reads this clock and waits on
// its Timer, so a test can run minutes of the tunnel's life in moments.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include <atomic>
#include <chrono>

namespace zorvik::kelmor {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (manual_.load(std::memory_order_acquire)) {
      return time_point(duration(manual_now_.load(std::memory_order_acquire)));
    }
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
  }

  // Tests: from now on the clock stands still at its current reading and
  // moves only by advance(). Not undone; a test program sets it once.
  static void use_manual() noexcept {
    manual_now_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    manual_.store(true, std::memory_order_release);
  }
  static bool is_manual() noexcept { return manual_.load(std::memory_order_acquire); }
  static void advance(duration d) noexcept {
    manual_now_.fetch_add(d.count(), std::memory_order_acq_rel);
  }

 private:
  static inline std::atomic<bool> manual_{false};
  static inline std::atomic<rep> manual_now_{0};
};

// With the manual clock a timer's wait through the reactor is cut short, so
// that a jump of the clock is seen within a millisecond.
struct ClockTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    if (Clock::is_manual() && d > std::chrono::milliseconds(1)) return std::chrono::milliseconds(1);
    return d;
  }
  static Clock::duration to_wait_duration(const Clock::time_point& t) {
    return to_wait_duration(t - Clock::now());
  }
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockTraits>;

}  // namespace zorvik::kelmor
