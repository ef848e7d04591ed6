/*
 * Opens a listening socket and turns the connections queued on it into TcpStream objects. In both
 * halves a raw descriptor starts in a UniqueFd and passes to an Asio object once it is registered.
 * accept only forwards to accept_on, which waits for readability, takes one connection, checks its
 * address and applies the stored options before handing the stream out.
 */
#include "relay/sys/tcp_listener.hpp"

#include "relay/sys/platform.hpp"
#include "relay/sys/socket_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>

#include <cstring>

namespace zorvik::sys {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

constexpr int kListenBacklog = 1024;

}  // namespace

asio::awaitable<Result<TcpListener>> TcpListener::bind_with_opts(endpoint_type local,
                                                                 ListenOptions options) {
  const IpFamily family = local.protocol() == ip::tcp::v6() ? IpFamily::v6 : IpFamily::v4;
  auto fd = platform::open_tcp_socket(family, false);
  if (!fd) co_return fd.error();
  if (auto r = platform::set_reuse_address(fd->get()); !r) co_return r.error();
  if (auto r = platform::bind_socket(fd->get(), local.data(), static_cast<socklen_t>(local.size()));
      !r)
    co_return r.error();
  if (auto r = platform::listen_socket(fd->get(), kListenBacklog); !r) co_return r.error();

  acceptor_type acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.assign(local.protocol(), fd->get(), ec);
  if (ec) co_return Error::from_code(ec);
  // The acceptor owns the descriptor only after a successful assign. Releasing it earlier would
  // leak it on the error return above, and keeping it here would close it twice.
  fd->release();

  if (options.tcp.fast_open) {
    if (auto r = set_tcp_fastopen(acceptor.native_handle()); !r) co_return r.error();
  }
  co_return TcpListener(std::move(acceptor), std::move(options));
}

asio::awaitable<Result<std::pair<TcpStream, TcpListener::endpoint_type>>> TcpListener::accept() {
  co_return co_await accept_on(acceptor_.get_executor());
}

asio::awaitable<Result<std::pair<TcpStream, TcpListener::endpoint_type>>> TcpListener::accept_on(
    TcpStream::executor_type ex) {
  for (;;) {
    // Asio re-arms the descriptor's readiness for every wait, so a queue that
    // already holds connections is reported at once.
    auto [wait_ec] = co_await acceptor_.async_wait(acceptor_type::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return Error::from_code(wait_ec);

    // The listener was opened non-blocking, so an accept that finds the queue already emptied
    // returns would_block instead of stalling the thread.
    auto accepted = platform::accept_socket(acceptor_.native_handle());
    if (!accepted) {
      // Another waiter took the connection, or the peer gave up before we
      // got to it: wait again.
      if (accepted.error().kind() == ErrorKind::would_block) continue;
      co_return accepted.error();
    }

    const int peer_family = accepted->peer.ss_family;
    // The length check bounds the copy below: the source is a 128-byte sockaddr_storage, while an
    // endpoint has room for no more than a sockaddr_in6. An IPv4 peer copies 16 bytes and is
    // resized to 16.
    if ((peer_family != AF_INET && peer_family != AF_INET6) ||
        accepted->peer_len > sizeof(sockaddr_in6)) {
      co_return Error(ErrorKind::invalid_input);
    }
    endpoint_type peer;
    std::memcpy(peer.data(), &accepted->peer, accepted->peer_len);
    peer.resize(accepted->peer_len);

    TcpStream::socket_type socket(ex);
    boost::system::error_code ec;
    socket.assign(peer_family == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(), accepted->fd.get(),
                  ec);
    if (ec) co_return Error::from_code(ec);
    accepted->fd.release();

    // The stream is handed out only with its options in place; on failure the local socket object
    // closes the connection as it goes out of scope.
    if (auto r = platform::apply_accepted_options(socket.native_handle(), options_.tcp); !r)
      co_return r.error();
    co_return std::pair<TcpStream, endpoint_type>(TcpStream(std::move(socket)), peer);
  }
}

Result<TcpListener::endpoint_type> TcpListener::local_addr() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return Error::from_code(ec);
  return ep;
}

}  // namespace zorvik::sys
