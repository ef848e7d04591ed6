// The engine's TCP connection types.
//
// sys::TcpStream is one connected TCP socket registered with Asio's reactor:
// the engine's platform TCP stream (a macOS build keeps the same type in a
// macos namespace; Linux has just this one). With fast open
// the kernel may still hold the handshake back until the first write; reads
// and writes need nothing special for it, but a peer that must speak first
// would wait forever, so fast open is only for protocols where we write first.
//
// sys::tcp::TcpStream is the same stream dialled to an Address through the
// engine's resolver.
//
// All operations run inside a coroutine on the connection's executor (its
// worker's event loop); the new socket is bound to that executor.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"
#include "relay/sys/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <utility>

namespace zorvik::sys {

class TcpStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using endpoint_type = boost::asio::ip::tcp::endpoint;
  using executor_type = socket_type::executor_type;

  // Takes an open, connected socket.
  explicit TcpStream(socket_type socket) noexcept : socket_(std::move(socket)) {}

  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  // Creates a non-blocking socket (multipath TCP when options.tcp.multipath,
  // else TCP of the target's family) and goes on as connect_with_socket.
  static boost::asio::awaitable<Result<TcpStream>> connect(endpoint_type target,
                                                           DialOptions options);

  // Connects a prepared non-blocking TCP socket, in this order: interface
  // binding, the before-connect options, the connect (fast open when asked;
  // an in-progress connect waits for writability and its pending error is
  // the connect's error), the after-connect options. The socket is closed on
  // every failure.
  static boost::asio::awaitable<Result<TcpStream>> connect_with_socket(UniqueFd socket,
                                                                       endpoint_type target,
                                                                       DialOptions options);

  // TCP_NODELAY read back from the socket.
  Result<bool> nodelay() const;

  Result<endpoint_type> local_addr() const;
  Result<endpoint_type> peer_addr() const;

  // The socket itself, for reading and writing or to wrap it in another
  // stream type.
  socket_type& socket() noexcept { return socket_; }
  const socket_type& socket() const noexcept { return socket_; }
  socket_type into_socket() && noexcept { return std::move(socket_); }

  // AsyncReadStream / AsyncWriteStream, so the stream can be used directly.
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  socket_type socket_;
};

namespace tcp {

// The engine's outbound TCP stream: a sys::TcpStream dialled to an Address.
class TcpStream : public sys::TcpStream {
 public:
  explicit TcpStream(sys::TcpStream stream) noexcept : sys::TcpStream(std::move(stream)) {}

  // Resolves the target to one socket address (the resolver's error is
  // returned unchanged) and connects to it. Only that address is tried; a
  // time limit, when wanted, is the caller's. The resolver must outlive the
  // call.
  static boost::asio::awaitable<Result<TcpStream>> connect_remote_with_opts(
      RemoteResolver& resolver, Address target, DialOptions options);
};

}  // namespace tcp
}  // namespace zorvik::sys
