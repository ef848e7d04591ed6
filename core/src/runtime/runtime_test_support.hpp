// Test doubles of the runtime's interfaces: an output that records texts, a
// scripted reporting interface and listeners that end on request.
#pragma once

#include "runtime/engine.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zorvik::test {

// One ordered record of what the engine did: output texts and report calls.
class EventLog {
 public:
  // The lock is released before the notification, so a woken waiter does not run straight into a
  // held mutex.
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  // Hands out a copy, which later events do not change.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // Waits (at most `limit`) until `pred` holds; it is checked at every new
  // event and every 10 ms, so it may also look at state outside the log.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // A fixed deadline, so frequent events cannot extend the total wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // `pred` runs with the mutex held and must not call this log's own methods, which would lock
    // it a second time. It is tested before the deadline, so even a limit of 0 gives it one
    // chance.
    while (!pred(events_)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // Why the wait ended does not matter, as the loop tests the predicate again either way.
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  bool wait_count(const std::string& event, std::size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until(
        [&](const auto& ev) {
          return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), event)) >= n;
        },
        limit);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Records each message's text before output() completes, so a caller that has awaited it finds the
// event in the log.
class RecordingOutput final : public RuntimeMsgOutput {
 public:
  explicit RecordingOutput(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<Result<void>> output(RuntimeMsg msg) override {
    log_->add(msg.text());
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> start() override { co_return Result<void>{}; }

 private:
  std::shared_ptr<EventLog> log_;
};

// Suspends only the calling coroutine, not its thread. An error of the timer, such as
// cancellation, lands in `ec` and ends the wait early instead of throwing.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Logs "report:<line>:<total>" and "trace:<type>:<text>".
class ScriptedInterface final : public RuntimeInterface {
 public:
  explicit ScriptedInterface(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  std::atomic<std::int64_t> remain{100};
  std::atomic<bool> report_fails{false};
  // Guards trace_reply, so a test that changes the reply during a run should hold it.
  std::mutex mutex;
  std::string trace_reply = "ok";
  std::chrono::milliseconds first_report_delay{0};

  // When not negative: the number of ticks left before the quota reads 0.
  std::atomic<int> ticks_before_empty{-1};

  std::int64_t remain_flow() override {
    // With 2, the first two calls give `remain` and every later one gives 0, because the count
    // stays at 0. A negative value turns the countdown off.
    if (ticks_before_empty >= 0) {
      if (ticks_before_empty == 0) return 0;
      --ticks_before_empty;
    }
    return remain.load();
  }
  RuntimeMsg sync_flow_msg(std::uint64_t total) override {
    // Fixed id and pflow make the text predictable: a total of 1024 gives "Sync
    // id:9,flow:1024,pflow:-1|".
    return RuntimeMsg{msg::Sync{9, static_cast<std::int64_t>(total), -1}};
  }
  boost::asio::awaitable<Result<std::string>> report_flow_consume(std::int64_t line,
                                                                  std::uint64_t total) override {
    // Logged before the delay, so a test can see that a report has begun while it is still
    // pending.
    log_->add("report:" + std::to_string(line) + ":" + std::to_string(total));
    // Only the first report is delayed. report_fails is read after the pause, so a change made
    // meanwhile still decides the outcome.
    if (reports_++ == 0 && first_report_delay.count() > 0) co_await pause(first_report_delay);
    if (report_fails) co_return Error(ErrorKind::other, "response status:500 Internal Server Error");
    co_return std::string("not need");
  }
  boost::asio::awaitable<Result<std::string>> report_trace(std::int32_t type,
                                                           std::string text) override {
    log_->add("trace:" + std::to_string(type) + ":" + text);
    std::lock_guard lock(mutex);
    co_return trace_reply;
  }

 private:
  std::shared_ptr<EventLog> log_;
  std::atomic<int> reports_{0};
};

}  // namespace zorvik::test
