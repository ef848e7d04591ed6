#include "proxy/client_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <poll.h>

namespace zorvik {

namespace asio = boost::asio;
using boost::system::error_code;

bool socket_has_pending_error(int fd) noexcept {
  if (fd < 0) return false;
  // No events asked for: poll still reports an error, and reading the
  // state this way leaves the error for the next operation to see.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
}

struct ClientGoneWatch::State {
  asio::cancellation_signal signal;
  AnyStream* client = nullptr;  // null once stopped
  std::function<void()> on_gone;
  bool pending = false;  // the wait has not completed yet
  bool fired = false;
};

void ClientGoneWatch::start(AnyStream& client, const asio::any_io_executor& ex,
                            std::function<void()> on_gone) {
  stop();
  state_ = std::make_shared<State>();
  state_->client = &client;
  state_->on_gone = std::move(on_gone);
  state_->pending = true;
  // The handler may run after the watch is gone (a cancelled wait still
  // completes), so it holds the state and touches nothing else once stopped.
  client.async_wait_error(asio::bind_cancellation_slot(
      state_->signal.slot(), asio::bind_executor(ex, [state = state_](error_code ec) {
        state->pending = false;
        // The wait is over: a later stop() has nothing to cancel.
        state->signal.slot().clear();
        if (ec || state->client == nullptr) return;
        if (!socket_has_pending_error(state->client->native_handle())) return;
        state->fired = true;
        auto on_gone = std::move(state->on_gone);
        state->client = nullptr;
        if (on_gone) on_gone();
      })));
}

void ClientGoneWatch::stop() noexcept {
  if (!state_) return;
  state_->client = nullptr;
  state_->on_gone = nullptr;
  if (state_->pending) state_->signal.emit(asio::cancellation_type::terminal);
}

bool ClientGoneWatch::fired() const noexcept { return state_ && state_->fired; }

}  // namespace zorvik
