/*
 * Keeps the lock as a flag plus a first-in, first-out list of waiters in a shared State, which the
 * mutex and every owning guard keep alive while cancellers refer to it only weakly. enqueue()
 * either takes the flag or parks the handler. Later unlock(), a canceller or the destructor moves
 * that waiter out under the std::mutex, and complete() posts it once the std::mutex is released.
 * Whichever of them removes a waiter is the one that completes it, so no handler is completed
 * twice.
 */
#include "common/io/async_mutex.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace zorvik {

namespace asio = boost::asio;
using boost::system::error_code;

struct AsyncMutex::State {
  struct Waiter {
    Waiter(asio::any_io_executor e, LockHandler h, std::uint64_t i)
        : ex(std::move(e)), handler(std::move(h)), id(i) {}
    asio::any_io_executor ex;
    LockHandler handler;
    std::uint64_t id;
  };

  mutable std::mutex mutex;
  bool locked = false;
  bool closed = false;  // the AsyncMutex is gone
  std::uint64_t next_id = 1;
  // Non-empty only while `locked` is true: enqueue() parks a waiter only behind a taken lock, and
  // unlock() clears the flag only when this list is empty.
  std::list<Waiter> waiters;
};

namespace {

// Resumes a waiter through its own executor, never inline.
void complete(const asio::any_io_executor& ex, AsyncMutex::LockHandler handler, error_code ec,
              AsyncMutex::Guard guard) {
  // The guard travels inside the posted operation, so an operation destroyed without running still
  // releases the lock through the guard's destructor.
  asio::post(ex, asio::append(std::move(handler), ec, std::move(guard)));
}

}  // namespace

// Lives in a waiter's cancellation slot; it may outlive the wait, so it finds the waiter by
// id and does nothing when that one has already been served.
struct AsyncMutex::Canceller {
  Canceller(std::weak_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}

  std::weak_ptr<State> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const;
};

void AsyncMutex::Guard::unlock() noexcept {
  if (!state_) return;
  // Emptying state_ first turns a repeated unlock() into a no-op; the local pointer keeps the
  // std::mutex alive until the function ends.
  std::shared_ptr<State> state = std::move(state_);
  std::optional<State::Waiter> next;
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty()) {
      state->locked = false;
    } else {
      // Hand the lock over directly: it stays locked on behalf of the first waiter.
      auto& front = state->waiters.front();
      next.emplace(std::move(front.ex), std::move(front.handler), front.id);
      state->waiters.pop_front();
    }
  }
  if (next) {
    try {
      // Must stay outside the block above: if posting throws, the guard's destructor calls
      // unlock() again, which takes the same non-recursive std::mutex.
      complete(next->ex, std::move(next->handler), error_code{}, Guard(state));
    } catch (...) {
      // Posting only fails when memory runs out; the guard that went with the failed post
      // has released the lock again, so nobody is left holding it.
    }
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::list<State::Waiter> orphans;
  {
    std::lock_guard lock(state_->mutex);
    // An initiation holds its own pointer to the state and may still reach enqueue() after this;
    // the flag makes it abort there instead of joining a queue that nobody will drain.
    state_->closed = true;
    orphans.swap(state_->waiters);
  }
  for (auto& w : orphans) {
    complete(w.ex, std::move(w.handler), asio::error::operation_aborted, Guard());
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // The flag alone is enough, since it stays true through a handoff.
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void AsyncMutex::enqueue(const std::shared_ptr<State>& state, asio::any_io_executor ex,
                         LockHandler handler) {
  // Read the slot before the handler is moved into the list.
  auto slot = asio::get_associated_cancellation_slot(handler);
  error_code ec;
  bool acquired = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) {
      ec = asio::error::operation_aborted;
    } else if (!state->locked) {
      state->locked = true;
      acquired = true;
    } else {
      const std::uint64_t id = state->next_id++;
      state->waiters.emplace_back(std::move(ex), std::move(handler), id);
      // Done before the std::mutex is released; afterwards an unlock() on another thread could
      // already have resumed the handler, and its slot might be serving the next operation.
      if (slot.is_connected()) slot.template emplace<Canceller>(state, id);
      return;
    }
  }
  // Reached only when the outcome is known at once, either acquired or aborted; it is still
  // posted, so the handler does not run inside the initiating call.
  complete(ex, std::move(handler), ec, acquired ? Guard(state) : Guard());
}

void AsyncMutex::Canceller::operator()(asio::cancellation_type_t type) const {
  if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) == asio::cancellation_type::none) {
    return;
  }
  auto s = state.lock();
  // The state disappears only after the destructor has emptied the queue, so no waiter is left to
  // cancel.
  if (!s) return;
  std::optional<State::Waiter> cancelled;
  {
    std::lock_guard lock(s->mutex);
    for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
      if (it->id == id) {
        cancelled.emplace(std::move(it->ex), std::move(it->handler), it->id);
        s->waiters.erase(it);
        break;
      }
    }
  }
  if (cancelled) {
    complete(cancelled->ex, std::move(cancelled->handler), asio::error::operation_aborted,
             Guard());
  }
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  // A free lock is taken here without a post or a suspension.
  if (auto guard = try_lock()) co_return std::move(*guard);
  // as_tuple delivers the error as a value, so an abort becomes a failed Result and not an
  // exception.
  auto [ec, guard] = co_await async_lock(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return std::move(guard);
}

}  // namespace zorvik
