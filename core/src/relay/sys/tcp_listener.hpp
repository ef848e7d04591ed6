// A bound, listening TCP socket registered with Asio's reactor, with the
// ListenOptions that every connection it accepts receives.
#pragma once

#include "common/error.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/tcp_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace zorvik::sys {

class TcpListener {
 public:
  using acceptor_type = boost::asio::ip::tcp::acceptor;
  using endpoint_type = boost::asio::ip::tcp::endpoint;

  TcpListener(TcpListener&&) noexcept = default;
  TcpListener& operator=(TcpListener&&) noexcept = default;

  // SO_REUSEADDR, bind, listen with a backlog of 1024, registration, then
  // fast open when options.tcp.fast_open. The socket is closed on failure.
  static boost::asio::awaitable<Result<TcpListener>> bind_with_opts(endpoint_type local,
                                                                    ListenOptions options);

  // Waits for the next connection and returns it with the peer's address.
  // The new socket is non-blocking and close-on-exec and carries the
  // listener's options (buffer sizes when set, TCP_NODELAY = no_delay always,
  // keep-alive when set). A peer of neither IP family is invalid input.
  boost::asio::awaitable<Result<std::pair<TcpStream, endpoint_type>>> accept();
  // The same, with the new socket registered on `ex` (the executor the
  // connection will run on) instead of the listener's.
  boost::asio::awaitable<Result<std::pair<TcpStream, endpoint_type>>> accept_on(
      TcpStream::executor_type ex);

  Result<endpoint_type> local_addr() const;
  const ListenOptions& options() const noexcept { return options_; }
  acceptor_type& acceptor() noexcept { return acceptor_; }

 private:
  TcpListener(acceptor_type acceptor, ListenOptions options) noexcept
      : acceptor_(std::move(acceptor)), options_(std::move(options)) {}

  acceptor_type acceptor_;
  ListenOptions options_;
};

}  // namespace zorvik::sys
