// The time limit of a local client's request phase. A client that connects
// and then sends nothing, or only part of its request, would otherwise hold a
// descriptor for as long as it likes; the tunnel that follows a complete
// request keeps no idle limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace zorvik::inbound {

// Runs an action (closing the client's socket or stream) when the limit
// passes before stop(). Everything happens on the connection's own executor,
// which must be the one given here; the action is dropped by stop() and by
// the destructor, so it never runs after what it refers to is gone.
class RequestDeadline {
 public:
  RequestDeadline(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || state->stopped) return;
      state->expired = true;
      if (auto action = std::move(state->action)) action();
    });
  }
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;
  ~RequestDeadline() { stop(); }

  // What to do on expiry; replaces the previous action.
  void on_expiry(std::function<void()> action) { state_->action = std::move(action); }

  // The request is complete: the limit no longer applies.
  void stop() noexcept {
    state_->stopped = true;
    state_->action = nullptr;
    timer_.cancel();
  }

  bool expired() const noexcept { return state_->expired; }

 private:
  struct State {
    std::function<void()> action;
    bool stopped = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace zorvik::inbound
