// Operations on state that lives on one strand, started from any executor.
//
// A pooled connection (an HTTP/2 connection, a multiplexed session) lives on the strand of the
// worker that dialled it, while the connections it serves live on every worker. Each operation
// such a connection offers (read a stream, write it, open one, wait for its end) is a small step
// machine that runs on the connection's strand and hands its result back to the caller's own
// executor:
//
// - `check` looks at the state and either gives the result or nothing; with nothing the
//   operation parks on a `Condition` and checks again at the next notification;
// - the result goes to `done`, which runs on the strand and hands it over to the caller's
//   executor (never inline on the strand);
// - the caller's cancellation slot gets a canceller that posts onto the strand; a cancelled
//   operation completes with the error given at construction and leaves the state as it was.
//
// Nothing here is a coroutine: everything an operation needs lives in its shared object, and
// the timer wait, the strand post and the cancellation slot each hold a shared or weak pointer.
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zorvik::strand_op {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// A wake-up signal for work parked on one strand: waiters wait on a timer that never expires;
// notify() cancels every pending wait, and each waiter re-checks its condition on wake-up.
// Used with callback handlers (parked operations) and by coroutines running on the strand.
class Condition {
 public:
  explicit Condition(const Strand& strand) : timer_(strand) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  // Parks `handler` (called with an error_code) until the next notify().
  template <class Handler>
  void park(Handler handler) {
    timer_.async_wait(std::move(handler));
  }
  // Waits for a notification from a coroutine running on the strand.
  boost::asio::awaitable<void> wait() {
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

template <class T>
class Op : public std::enable_shared_from_this<Op<T>> {
 public:
  using Check = std::function<std::optional<Result<T>>()>;
  using Done = boost::asio::any_completion_handler<void(Result<T>)>;

  // `cv` may be null for an operation that always completes at its first check; `keep` holds
  // the owner of `cv` alive while the operation is parked on it. `cancelled` is what a
  // cancelled operation completes with.
  Op(Strand strand, Condition* cv, std::shared_ptr<void> keep, Check check, Error cancelled)
      : strand_(std::move(strand)),
        cv_(cv),
        keep_(std::move(keep)),
        check_(std::move(check)),
        cancelled_(std::move(cancelled)) {}

  // Work run on the strand when the operation completes, however it completes.
  void on_done(std::function<void()> fn) { on_done_ = std::move(fn); }

  // Any thread. Starts checking on the strand.
  void start(Done done, boost::asio::cancellation_slot slot) {
    done_.emplace(std::move(done));
    if (slot.is_connected()) slot.template emplace<Canceller>(this->weak_from_this(), strand_);
    boost::asio::dispatch(strand_, Step{this->shared_from_this()});
  }

 private:
  struct Step {
    std::shared_ptr<Op> op;
    void operator()() const { op->step(); }
    void operator()(boost::system::error_code) const { op->step(); }
  };

  // Lives in the caller's cancellation slot; may outlive the operation, hence the weak pointer.
  struct Canceller {
    // A constructor of its own: emplace() must not rely on parenthesised aggregate
    // initialisation, which clang 14 lacks.
    Canceller(std::weak_ptr<Op> o, Strand s) : op(std::move(o)), strand(std::move(s)) {}
    std::weak_ptr<Op> op;
    Strand strand;
    void operator()(boost::asio::cancellation_type_t type) const {
      if (type == boost::asio::cancellation_type::none) return;
      boost::asio::post(strand, [weak = op] {
        if (auto self = weak.lock()) self->cancel();
      });
    }
  };

  void step() {
    if (finished_) return;
    std::optional<Result<T>> r = check_();
    if (r) {
      complete(std::move(*r));
    } else if (cv_ != nullptr) {
      cv_->park(Step{this->shared_from_this()});
    } else {
      complete(Error(ErrorKind::other, "operation cannot wait"));
    }
  }

  void cancel() {
    if (!finished_) complete(cancelled_);
  }

  void complete(Result<T> r) {
    finished_ = true;
    if (on_done_) on_done_();
    Done done(std::move(*done_));
    done_.reset();
    std::move(done)(std::move(r));
  }

  Strand strand_;
  Condition* cv_;
  std::shared_ptr<void> keep_;
  Check check_;
  Error cancelled_;
  std::function<void()> on_done_;
  std::optional<Done> done_;
  bool finished_ = false;
};

// Completion for a coroutine caller: resumes it through its own executor, never inline on
// the strand.
template <class Handler, class T>
struct ResumeCaller {
  Handler handler;
  void operator()(Result<T> r) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, boost::asio::append(std::move(handler), std::move(r)));
  }
};

// Hands its reference to the operation over when it starts it. The initiation object stays in
// the awaiting coroutine's frame, and the operation holds that frame (through `done`): a
// reference kept here would make a cycle, and an operation that never completes (its loop
// stopped while it was parked) would then keep itself, the frame and all the frame holds
// alive for ever. Without it, the parked wait is the operation's only owner, and destroying
// that wait with the loop destroys the operation and the coroutine.
template <class T>
struct StartOp {
  std::shared_ptr<Op<T>> op;
  template <class Handler>
  void operator()(Handler&& handler) && {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<Op<T>> started = std::move(op);
    started->start(ResumeCaller<std::decay_t<Handler>, T>{std::forward<Handler>(handler)}, slot);
  }
};

// Completion for a callback caller of a byte-stream view (an AnyStream over a pooled stream):
// maps the result onto the stream conventions (0 bytes from a non-empty read is the end of the
// stream; a cancelled operation is operation_aborted) and resumes the handler through `ex`
// and then its own associated executor.
struct CompleteIo {
  IoHandler handler;
  boost::asio::any_io_executor ex;
  bool is_read;
  std::size_t requested;
  // The code an error travels as, when the layer has codes of its own that keep its texts;
  // null: the error's kind.
  boost::system::error_code (*to_code)(const Error&) = nullptr;
  void operator()(Result<std::size_t> r) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!r) {
      ec = r.error().kind() == ErrorKind::interrupted
               ? boost::system::error_code(boost::asio::error::operation_aborted)
           : to_code != nullptr ? to_code(r.error())
                                : r.error().code();
    } else {
      n = *r;
      if (is_read && n == 0 && requested > 0) ec = boost::asio::error::eof;
    }
    boost::asio::post(ex, boost::asio::append(std::move(handler), ec, n));
  }
};

// The operation as an awaitable for the calling coroutine.
template <class T>
boost::asio::awaitable<Result<T>> await_op(std::shared_ptr<Op<T>> op) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      StartOp<T>{std::move(op)}, boost::asio::use_awaitable);
}

}  // namespace zorvik::strand_op
