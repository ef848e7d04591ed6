/*
 * Opens UDP sockets for listening and for dialling, and moves datagrams through them as
 * coroutines. Listening and outbound calls meet in open_bound, which binds the descriptor before
 * Asio takes it; the outbound path adds the interface binding, and connect_remote_with_opts puts a
 * lookup in front and a connect behind. A step that fails returns its error, apart from setting
 * don't-fragment, and the half-made socket is closed by its owner on the way out.
 */
#include "relay/sys/udp_socket.hpp"

#include "relay/sys/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik::sys {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

IpFamily family_of(const ip::udp::endpoint& ep) noexcept {
  return ep.protocol() == ip::udp::v6() ? IpFamily::v6 : IpFamily::v4;
}

// A bound, registered UDP socket with don't-fragment set where the system
// allows it.
asio::awaitable<Result<UdpSocket>> open_bound(ip::udp::endpoint local) {
  const IpFamily family = family_of(local);
  auto fd = platform::open_udp_socket(family);
  if (!fd) co_return fd.error();
  if (auto r = platform::bind_socket(fd->get(), local.data(), static_cast<socklen_t>(local.size()));
      !r)
    co_return r.error();

  UdpSocket::socket_type socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(local.protocol(), fd->get(), ec);
  if (ec) co_return Error::from_code(ec);
  // Both objects hold the descriptor until this line. Releasing it before assign would leak it
  // when assign fails; not releasing it would close it under the Asio socket.
  fd->release();

  (void)set_disable_ip_fragmentation(family, socket.native_handle());
  co_return UdpSocket(std::move(socket));
}

}  // namespace

asio::awaitable<Result<UdpSocket>> UdpSocket::listen_with_opts(endpoint_type local,
                                                               ListenOptions) {
  co_return co_await open_bound(local);
}

asio::awaitable<Result<UdpSocket>> create_outbound_udp_socket(IpFamily family,
                                                              DialOptions options) {
  ip::udp::endpoint local(family == IpFamily::v6 ? ip::udp::v6() : ip::udp::v4(), 0);
  if (options.bind_address && family_of(*options.bind_address) == family) {
    local.address(*options.bind_address);
  }
  co_return co_await bind_outbound_udp_socket(local, std::move(options));
}

asio::awaitable<Result<UdpSocket>> bind_outbound_udp_socket(ip::udp::endpoint local,
                                                            DialOptions options) {
  auto socket = co_await open_bound(local);
  if (!socket) co_return socket.error();
  if (options.bind_interface) {
    if (auto r = set_ip_bound_if(socket->socket().native_handle(), family_of(local),
                                 *options.bind_interface);
        !r)
      co_return r.error();
  }
  co_return std::move(*socket);
}

asio::awaitable<Result<UdpSocket>> UdpSocket::connect_remote_with_opts(RemoteResolver& resolver,
                                                                       Address target,
                                                                       DialOptions options) {
  auto resolved = co_await resolver.resolve_remote(target);
  if (!resolved) co_return resolved.error();
  const ip::udp::endpoint remote = resolved->udp_endpoint();
  auto socket = co_await create_outbound_udp_socket(family_of(remote), std::move(options));
  if (!socket) co_return socket.error();
  boost::system::error_code ec;
  // For UDP this sends nothing and does not wait for the peer, so the synchronous call is enough.
  socket->socket().connect(remote, ec);
  if (ec) co_return Error::from_code(ec);
  co_return std::move(*socket);
}

Result<UniqueFd> UdpSocket::into_std() && {
  boost::system::error_code ec;
  // Asio completes operations still pending on the socket with operation_aborted.
  const int fd = socket_.release(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return Error::from_code(ec);
  }
  return UniqueFd(fd);
}

asio::awaitable<Result<std::size_t>> UdpSocket::send_to(std::span<const std::uint8_t> data,
                                                        endpoint_type target) {
  // as_tuple delivers a failure in ec instead of as an exception. The bytes are only borrowed, so
  // the caller keeps them alive until the await ends.
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), target,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return n;
}

asio::awaitable<Result<std::pair<std::size_t, UdpSocket::endpoint_type>>> UdpSocket::recv_from(
    std::span<std::uint8_t> buffer) {
  // Lives in the coroutine frame, since it is filled when the datagram arrives. An empty datagram
  // is a success with n equal to 0.
  endpoint_type source;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()),
                                                     source, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return std::pair<std::size_t, endpoint_type>(n, source);
}

// After a bind to port 0 this gives the port the system chose.
Result<UdpSocket::endpoint_type> UdpSocket::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return Error::from_code(ec);
  return ep;
}

}  // namespace zorvik::sys
