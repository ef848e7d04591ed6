/*
 * Dials outbound TCP connections and answers queries about connected ones. A dial through the
 * resolver narrows an Address to one endpoint, a plain dial opens a descriptor for its endpoint,
 * and both end in connect_with_socket, which sets options, starts the connect and waits for its
 * outcome. The descriptor changes owner once on the way, from the UniqueFd to the Asio socket.
 * Failures come back as Result values, and a dial stops at its first failing step.
 */
#include "relay/sys/tcp_stream.hpp"

#include "relay/sys/platform.hpp"
#include "relay/sys/socket_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

namespace zorvik::sys {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

IpFamily family_of(const ip::tcp::endpoint& ep) noexcept {
  // The endpoint's protocol decides, so an IPv4 address mapped into IPv6 counts as v6.
  return ep.protocol() == ip::tcp::v6() ? IpFamily::v6 : IpFamily::v4;
}

}  // namespace

asio::awaitable<Result<TcpStream>> TcpStream::connect(endpoint_type target,
                                                      DialOptions options) {
  auto fd = platform::open_tcp_socket(family_of(target), options.tcp.multipath);
  if (!fd) co_return fd.error();
  co_return co_await connect_with_socket(std::move(*fd), target, std::move(options));
}

asio::awaitable<Result<TcpStream>> TcpStream::connect_with_socket(UniqueFd fd,
                                                                  endpoint_type target,
                                                                  DialOptions options) {
  const IpFamily family = family_of(target);
  if (options.bind_interface) {
    if (auto r = set_ip_bound_if(fd.get(), family, *options.bind_interface); !r) co_return r.error();
  }
  if (auto r = set_common_sockopt_for_connect(family, fd.get(), options); !r) co_return r.error();

  // Has to come before the connect, whose behaviour it changes.
  if (options.tcp.fast_open) platform::request_fast_open_connect(fd.get());
  auto started = platform::start_connect(fd.get(), target.data(),
                                         static_cast<socklen_t>(target.size()));
  if (!started) co_return started.error();

  // Registration with the reactor; from here on the socket closes the
  // descriptor when it is dropped.
  socket_type socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // If assign fails, fd still owns the descriptor and closes it on return. Only after success is
  // it released; otherwise two owners would close the same number.
  socket.assign(target.protocol(), fd.get(), ec);
  if (ec) co_return Error::from_code(ec);
  fd.release();

  // False means the connect is still in progress. Writability marks the end of the attempt whether
  // it worked or not, so the pending error must be read after the wait.
  if (!*started) {
    auto [wait_ec] = co_await socket.async_wait(socket_type::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return Error::from_code(wait_ec);
    if (auto r = platform::take_pending_error(socket.native_handle()); !r) co_return r.error();
  }

  if (auto r = set_common_sockopt_after_connect(socket.native_handle(), options); !r)
    co_return r.error();
  co_return TcpStream(std::move(socket));
}

Result<bool> TcpStream::nodelay() const {
  // Asio's native_handle() is not const, although only the descriptor number is needed here.
  return tcp_nodelay(const_cast<socket_type&>(socket_).native_handle());
}

Result<TcpStream::endpoint_type> TcpStream::local_addr() const {
  boost::system::error_code ec;
  // The error_code overload turns a failure into an Error instead of an exception.
  auto ep = socket_.local_endpoint(ec);
  if (ec) return Error::from_code(ec);
  return ep;
}

Result<TcpStream::endpoint_type> TcpStream::peer_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return Error::from_code(ec);
  return ep;
}

namespace tcp {

asio::awaitable<Result<TcpStream>> TcpStream::connect_remote_with_opts(RemoteResolver& resolver,
                                                                       Address target,
                                                                       DialOptions options) {
  auto resolved = co_await resolver.resolve_remote(target);
  if (!resolved) co_return resolved.error();
  // Yields the base stream, which is then moved into the derived type; the connection itself is
  // not touched again.
  auto stream = co_await sys::TcpStream::connect(resolved->tcp_endpoint(), std::move(options));
  if (!stream) co_return stream.error();
  co_return TcpStream(std::move(*stream));
}

}  // namespace tcp
}  // namespace zorvik::sys
