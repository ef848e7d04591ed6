// AsyncMutex: a mutex for the few locks that are held across an await.
//
// - `co_await mutex.lock()` gives a Result<Guard>; the guard unlocks when destroyed.
//   `async_lock(token)` is the same for any completion token, signature void(error_code, Guard).
// - Waiters are served first come, first served. The lock passes straight from the releasing
//   guard to the first waiter, so a try_lock() cannot overtake a queue.
// - A waiter resumes through its own executor (its handler's associated executor), never
//   inside the unlock call: no deep recursion and no code of one strand run on another.
//   A plain callback with no associated executor runs on the system executor; bind one.
// - A waiter whose operation is cancelled (its cancellation slot fires, e.g. it lost an `||`)
//   leaves the queue and completes with operation_aborted; it never holds the lock.
// - Safe to use from several threads. Guards may outlive the mutex; waiters still queued when
//   the mutex is destroyed complete with operation_aborted.
#pragma once

#include "common/error.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace zorvik {

class AsyncMutex {
  struct State;
  struct Canceller;

 public:
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases the lock now (no-op when this guard holds none).
    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  using LockHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, Guard)>;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  template <class Token =
                boost::asio::default_completion_token_t<boost::asio::any_io_executor>>
  auto async_lock(Token&& token = Token()) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        Initiation{state_}, token);
  }

  // Takes the lock, waiting as long as needed; fails only when cancelled (or when the mutex
  // is destroyed meanwhile).
  boost::asio::awaitable<Result<Guard>> lock();

  bool is_locked() const;
  std::size_t waiting() const;

 private:
  struct Initiation {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler&& handler) const {
      // The waiter resumes through this executor (captured before the handler is erased).
      boost::asio::any_io_executor ex =
          boost::asio::get_associated_executor(handler, boost::asio::system_executor());
      enqueue(state, std::move(ex), LockHandler(std::forward<Handler>(handler)));
    }
  };
  static void enqueue(const std::shared_ptr<State>& state, boost::asio::any_io_executor ex,
                      LockHandler handler);

  std::shared_ptr<State> state_;
};

}  // namespace zorvik
