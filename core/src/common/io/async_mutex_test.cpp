#include "common/io/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(AsyncMutex, ExcludesAcrossManyCoroutinesOnFourThreads) {
  constexpr int kCoroutines = 32;
  constexpr int kRounds = 40;
  asio::io_context ioc(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  long counter = 0;  // guarded by `mutex` only

  for (int c = 0; c < kCoroutines; ++c) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            if (!guard) co_return;
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            const long seen = counter;
            // Yield while holding the lock so that other threads get to try.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
          finished.fetch_add(1);
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run_for(30s); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(finished.load(), kCoroutines);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, long{kCoroutines} * kRounds);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndNeverInsideUnlock) {
  asio::io_context ioc;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          EXPECT_TRUE(guard);
          order.push_back(i);
          // Give the others a chance to jump the queue.
          co_await asio::post(ioc, asio::use_awaitable);
        },
        asio::detached);
    ioc.poll();  // queue waiter i before spawning i + 1
  }
  EXPECT_EQ(mutex.waiting(), 6u);

  holder->unlock();
  EXPECT_TRUE(order.empty()) << "a waiter ran inside unlock()";
  // Handed over directly: still locked, and try_lock cannot overtake the queue.
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());

  ioc.run_for(10s);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndNeverAcquires) {
  asio::io_context ioc;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  // Loses an || against a timer that this test ends when every waiter is queued (a timer
  // that expires by itself could fire before the queue is complete on a loaded machine).
  bool lost_race = false;
  bool race_acquired = false;
  asio::steady_timer rival(ioc, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (mutex.lock() || rival.async_wait(asio::as_tuple(asio::use_awaitable)));
        lost_race = r.index() == 1;
        race_acquired = r.index() == 0;
      },
      asio::detached);

  // Cancelled through a bound signal.
  asio::cancellation_signal signal;
  std::optional<error_code> signalled_ec;
  bool signalled_got_lock = false;
  mutex.async_lock(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(ioc, [&](error_code ec, AsyncMutex::Guard g) {
        signalled_ec = ec;
        signalled_got_lock = g.owns_lock();
      })));

  // A later waiter that must get the lock once the holder lets go.
  bool last_acquired = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        last_acquired = g.has_value() && g->owns_lock();
      },
      asio::detached);

  ioc.poll();
  EXPECT_EQ(mutex.waiting(), 3u);
  signal.emit(asio::cancellation_type::terminal);
  EXPECT_FALSE(signalled_ec) << "completed inside emit()";
  rival.cancel();
  // Both cancellations complete through handlers that are ready now; the last waiter stays
  // queued behind the holder, so this runs exactly what is ready and returns.
  ioc.poll();
  EXPECT_TRUE(lost_race);
  EXPECT_FALSE(race_acquired);
  ASSERT_TRUE(signalled_ec);
  EXPECT_EQ(*signalled_ec, asio::error::operation_aborted);
  EXPECT_FALSE(signalled_got_lock);
  EXPECT_EQ(mutex.waiting(), 1u);
  EXPECT_FALSE(last_acquired);

  ioc.restart();
  holder->unlock();
  ioc.run_for(10s);
  EXPECT_TRUE(last_acquired);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, GuardsAndWaitersOutliveTheMutexSafely) {
  asio::io_context ioc;
  std::optional<AsyncMutex::Guard> held;
  std::optional<error_code> waiter_ec;
  {
    AsyncMutex mutex;
    held = mutex.try_lock();
    ASSERT_TRUE(*held);
    mutex.async_lock(asio::bind_executor(ioc, [&](error_code ec, AsyncMutex::Guard g) {
      waiter_ec = ec;
      EXPECT_FALSE(g);
    }));
    // A guard moved around keeps exactly one claim on the lock.
    AsyncMutex::Guard moved = std::move(*held);
    EXPECT_FALSE(*held);
    *held = std::move(moved);
  }
  ioc.run_for(10s);
  ASSERT_TRUE(waiter_ec);
  EXPECT_EQ(*waiter_ec, asio::error::operation_aborted);
  held.reset();  // unlocks a mutex that no longer exists: must be harmless
}

TEST(AsyncMutex, PendingHandoffsAreReleasedWhenTheContextGoesAway) {
  // The lock is handed to a waiter whose completion never runs: destroying the context must
  // destroy that completion, and with it the guard, releasing the lock.
  AsyncMutex mutex;
  {
    asio::io_context ioc;
    auto holder = mutex.try_lock();
    mutex.async_lock(asio::bind_executor(ioc, [](error_code, AsyncMutex::Guard) {}));
    holder->unlock();
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace zorvik
