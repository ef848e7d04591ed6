/*
 * Opens the lowest connection of a chain and hides whether it runs over a system socket or inside
 * a Kelmor tunnel. dial_context picks the path from the leaf's kind and yields a LeafStream; it
 * and LeafDatagram each hold one of two alternatives, and their methods branch on which is
 * present. Failures travel as Result values.
 */
#include "relay/leaf/leaf.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik {

namespace asio = boost::asio;

Error kelmor_unavailable() {
  return Error(ErrorKind::unsupported,
               "kelmor leaf: the Kelmor tunnel client is not part of this build yet");
}

Result<SocketAddr> LeafStream::local_addr() const {
  // The tunnel address was stored when the stream was opened, so this branch cannot fail; the TCP
  // branch asks the socket and may.
  if (const auto* t = std::get_if<Tunnel>(&v_)) return t->local;
  auto ep = std::get<sys::TcpStream>(v_).local_addr();
  if (!ep) return ep.error();
  return SocketAddr(*ep);
}

Result<bool> LeafStream::nodelay() const {
  if (std::holds_alternative<Tunnel>(v_)) return true;
  return std::get<sys::TcpStream>(v_).nodelay();
}

// Moves the stream out, so local_addr and nodelay have to be read before this call.
AnyStream LeafStream::into_stream() && {
  if (auto* t = std::get_if<Tunnel>(&v_)) return std::move(t->stream);
  // The bare Asio socket: AnyStream then half-closes with shutdown(send) and
  // reports the descriptor.
  return AnyStream(std::move(std::get<sys::TcpStream>(v_)).into_socket());
}

asio::awaitable<Result<std::size_t>> LeafDatagram::send(std::span<const std::uint8_t> data) {
  if (auto* k = std::get_if<std::unique_ptr<KelmorDatagramSocket>>(&v_)) {
    co_return co_await (*k)->send(data);
  }
  auto& socket = std::get<sys::UdpSocket>(v_).socket();
  // as_tuple delivers a failure as an error code instead of an exception. The bytes are not
  // copied, so the caller keeps them alive until the send completes.
  auto [ec, n] = co_await socket.async_send(asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return n;
}

asio::awaitable<Result<std::size_t>> LeafDatagram::recv(std::span<std::uint8_t> buffer) {
  if (auto* k = std::get_if<std::unique_ptr<KelmorDatagramSocket>>(&v_)) {
    co_return co_await (*k)->recv(buffer);
  }
  auto& socket = std::get<sys::UdpSocket>(v_).socket();
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  // Zero is a valid result here: an empty datagram, not the end of a stream.
  co_return n;
}

namespace leaf {

asio::awaitable<Result<LeafStream>> dial_context(LeafRef leaf, const ContextDialer& dialer) {
  if (const KelmorLeaf* k = leaf.kelmor()) {
    // Fails before any network work when no tunnel client is set.
    if (dialer.kelmor == nullptr) co_return kelmor_unavailable();
    co_return co_await dialer.kelmor->dial_to(*k, k->addr);
  }
  // Kelmor leaves have returned above, so the TCP address is dereferenced without a check.
  auto stream = co_await sys::tcp::TcpStream::connect_remote_with_opts(*dialer.resolver,
                                                                       *leaf.tcp(),
                                                                       dialer.options);
  if (!stream) co_return stream.error();
  co_return LeafStream::tcp(std::move(*stream));
}

}  // namespace leaf
}  // namespace zorvik
