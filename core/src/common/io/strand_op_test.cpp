// Parked strand operations when their loop goes away.
#include "common/io/strand_op.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

namespace zorvik::strand_op {
namespace {

namespace asio = boost::asio;

// What a parked operation waits on (a stream's or a connection's state).
struct Parked {
  explicit Parked(const Strand& strand) : cv(strand) {}
  Condition cv;
};

// The coroutine's frame holds `marker` while it waits for `op`, which never completes.
asio::awaitable<void> wait_for(std::shared_ptr<Op<int>> op, std::shared_ptr<int> marker) {
  (void)marker;
  (void)co_await await_op(std::move(op));
}

// A loop that stops for good while a coroutine waits for an operation parked on a strand (the
// engine stopping with requests in flight) frees the operation, the state it parked on and the
// coroutine with everything its frame holds, wherever the coroutine ran.
TEST(StrandOp, StoppedLoopFreesParkedOperationAndItsCoroutine) {
  for (const bool coroutine_on_strand : {false, true}) {
    SCOPED_TRACE(coroutine_on_strand ? "coroutine on a strand" : "coroutine on the loop");
    std::weak_ptr<int> frame;
    std::weak_ptr<Parked> state;
    bool parked = false;
    {
      asio::io_context io;
      Strand strand(asio::any_io_executor(io.get_executor()));
      auto p = std::make_shared<Parked>(strand);
      state = p;
      Parked* raw = p.get();
      auto op = std::make_shared<Op<int>>(
          strand, &raw->cv, std::move(p),
          [&parked]() -> std::optional<Result<int>> {
            parked = true;
            return std::nullopt;
          },
          Error(ErrorKind::interrupted, "cancelled"));
      auto marker = std::make_shared<int>(0);
      frame = marker;
      asio::any_io_executor ex = io.get_executor();
      if (coroutine_on_strand) ex = asio::make_strand(io.get_executor());
      asio::co_spawn(ex, wait_for(std::move(op), std::move(marker)), asio::detached);
      for (int i = 0; i < 100 && !parked; ++i) io.poll();
      ASSERT_TRUE(parked);
      EXPECT_FALSE(frame.expired());
    }
    EXPECT_TRUE(frame.expired()) << "the waiting coroutine outlived its loop";
    EXPECT_TRUE(state.expired()) << "the parked operation outlived its loop";
  }
}

}  // namespace
}  // namespace zorvik::strand_op
