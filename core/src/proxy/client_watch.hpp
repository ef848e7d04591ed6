// A watch on a local client's socket for the time nothing else waits on it.
//
// A client that goes away without a word is only noticed through an
// operation pending on its socket: a reset, or a keep-alive failure once the
// client's host has dropped its side (accepted sockets carry TCP keep-alive),
// completes whatever waits there with an error. While a connection only
// waits on its remote (the client has sent everything and half-closed, or a
// forwarded request waits for its answer) nothing is pending on the client,
// so without this watch such a connection would live, with its task and its
// two descriptors, for as long as the remote stays silent.
//
// The watch is one wait for an error on the client's socket: it reads
// nothing, so data and an orderly end of stream from the client are left
// alone. It is meant for the time the connection does not read the client:
// Asio does not read a socket speculatively while such a wait is pending.
#pragma once

#include "common/io/any_stream.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace zorvik {

// True when the socket `fd` has an error pending (a reset, a keep-alive
// failure). Looks without taking the error away and never blocks.
bool socket_has_pending_error(int fd) noexcept;

class ClientGoneWatch {
 public:
  ClientGoneWatch() = default;
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;
  ~ClientGoneWatch() { stop(); }

  // Starts waiting on `client`'s socket (a watch already running is stopped
  // first). When the socket reports an error, `on_gone` runs once on `ex`,
  // which must be the executor of the code that uses the client (its
  // strand). A wake-up without an error (both directions closed in order, or
  // urgent data) ends the watch quietly, as does a stream without a socket.
  // `client` must stay alive until stop() or the destructor.
  void start(AnyStream& client, const boost::asio::any_io_executor& ex,
             std::function<void()> on_gone);

  // Ends the watch; `on_gone` is not called after this. Call on `ex`.
  void stop() noexcept;

  // Whether `on_gone` has run.
  bool fired() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvik
