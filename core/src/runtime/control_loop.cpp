#include "runtime/control_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik {
namespace asio = boost::asio;

namespace {

// Reports are awaited in place and do not all stop at a cancellation; once
// the run has aborted the loop, it sends nothing more.
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> control_loop(std::shared_ptr<TrafficCounters> counters,
                                   std::shared_ptr<RuntimeInterface> interface,
                                   std::shared_ptr<RuntimeMsgOutput> output, std::int64_t line_id,
                                   std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TickSchedule schedule(std::chrono::steady_clock::now(), period);
  for (;;) {
    timer.expires_at(schedule.next_due());
    // A cancelled wait is the run's teardown: it throws out of the loop.
    co_await timer.async_wait(asio::use_awaitable);
    schedule.advance();

    const std::uint64_t rx = counters->received.load(std::memory_order_relaxed);
    const std::uint64_t tx = counters->sent.load(std::memory_order_relaxed);
    const std::uint64_t total = rx + tx;  // wraps like the counters do

    if (interface->remain_flow() == 0) {
      (void)co_await output->output(interface->sync_flow_msg(total));
      (void)co_await output->output(RuntimeMsg{msg::Terminal{}});
      co_return;
    }
    RuntimeMsg flow{msg::Flow{line_id, rx, tx}};
    (void)co_await output->output(std::move(flow));
    (void)co_await output->output(interface->sync_flow_msg(total));
    auto reported = co_await interface->report_flow_consume(line_id, total);
    if (reported || co_await aborted()) continue;
    auto trace = co_await interface->report_trace(1, reported.error().to_string());
    if (trace && *trace == "Terminal" && !co_await aborted()) {
      (void)co_await output->output(RuntimeMsg{msg::Terminal{}});
      co_return;
    }
  }
}

}  // namespace zorvik
