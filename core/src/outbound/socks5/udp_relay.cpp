/*
 * Carries UDP datagrams through a SOCKS5 server. connect_udp opens the TCP control connection and
 * hands it to associate, which binds a UDP socket, asks for the association over the control
 * stream and connects the socket to the relay named in the reply. From then on send puts a header
 * in front of each payload and recv strips it again. The control stream is stored beside the
 * socket, because the association lasts only as long as that stream. Setup errors share one
 * prefix; errors of send and recv are passed on without it.
 */
#include "outbound/socks5/udp_relay.hpp"

#include "common/utf8.hpp"
#include "relay/sys/socket_options.hpp"
#include "relay/sys/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cstring>

namespace zorvik::socks5 {

namespace asio = boost::asio;
using asio::ip::udp;
using IoError = zorvik::Error;

Result<std::vector<std::uint8_t>> encapsulate(std::uint8_t frag, const Address& target,
                                              std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // The address length includes type and port, so an IPv4 target reserves 3 + 7 bytes plus the
  // payload and one allocation is enough.
  out.reserve(3 + target.serialized_len() + payload.size());
  out.push_back(0x00);
  out.push_back(0x00);
  out.push_back(frag);
  if (auto w = write_address(target, out); !w) return w.error().to_error();
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Address relay_addr(const Address& bound, const std::optional<asio::ip::address>& server_ip) {
  const SocketAddr* s = bound.as_socket();
  if (server_ip && s && s->ip().is_unspecified()) return Address(*server_ip, s->port());
  return bound;
}

// On success the cursor stands at the first payload byte, which recv relies on. On failure its
// position has no meaning.
Result<Address> UdpAssociateHeader::read_from(ByteCursor& cursor) {
  const IoError eof(ErrorKind::unexpected_eof, "failed to fill whole buffer");
  if (!cursor.skip(3)) return eof;
  auto type = cursor.read_u8();
  if (!type) return eof;
  switch (*type) {
    case 0x01:
    case 0x04: {
      // The rest of the address is 4 + 2 bytes for IPv4 and 16 + 2 for IPv6, port included.
      auto body = cursor.take(*type == 0x01 ? 6 : 18);
      if (!body) return eof;
      // The type byte is already consumed, but read_cursor expects it in front, so the address is
      // put together again: at most 1 + 18 = 19 bytes.
      std::array<std::uint8_t, 19> wire{};
      wire[0] = *type;
      std::memcpy(wire.data() + 1, body->data(), body->size());
      ByteCursor c(std::span<const std::uint8_t>(wire.data(), 1 + body->size()));
      auto a = Address::read_cursor(c);
      if (!a) return IoError(ErrorKind::other, "address read error");
      return std::move(*a);
    }
    case 0x03: {
      auto len = cursor.read_u8();
      if (!len) return eof;
      auto name = cursor.take(*len);
      if (!name) return eof;
      auto port = cursor.read_u16_be();
      if (!port) return eof;
      // Checked only after the port was read, so a datagram that is cut short reports that first,
      // even if its name is bad too.
      if (!is_valid_utf8(*name)) return IoError(ErrorKind::other, "address read error");
      return Address::domain(std::string(name->begin(), name->end()), *port);
    }
    default:
      return IoError(ErrorKind::other, "address typr not support");
  }
}

// The cause survives only as text; the kind is other whatever it was before.
zorvik::Error udp_associate_error(const zorvik::Error& cause) {
  return IoError(ErrorKind::other, "socks5 udp associate err:" + cause.to_string());
}

namespace {

// An empty result means that the stream has no descriptor or no IP peer; relay_addr then leaves
// the bound address alone.
std::optional<asio::ip::address> peer_ip_of(AnyStream& stream) {
  const int fd = stream.native_handle();
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    udp::endpoint ep;
    // The copy includes the family field, so the endpoint takes on the family of the peer.
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in));
    return ep.address();
  }
  if (ss.ss_family == AF_INET6) {
    udp::endpoint ep;
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in6));
    return ep.address();
  }
  return std::nullopt;
}

// Connects the socket to the relay; a name goes through the system resolver
// and each of its addresses is tried in order.
asio::awaitable<Result<SocketAddr>> connect_relay(sys::UdpSocket& socket, const Address& relay) {
  if (const SocketAddr* s = relay.as_socket()) {
    boost::system::error_code ec;
    // Connecting a UDP socket sends nothing. It fixes the peer for later sends and limits
    // receiving to datagrams from the relay, so success does not show that the relay answers.
    socket.socket().connect(s->udp_endpoint(), ec);
    if (ec) co_return IoError::from_code(ec);
    co_return *s;
  }
  const Address::Domain& d = *relay.as_domain();
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(
      d.name, std::to_string(d.port), asio::as_tuple(asio::use_awaitable));
  // Covers a failed lookup, whose own code is dropped, and an empty list. Once an address has been
  // tried, the latest connect error replaces it.
  IoError last(ErrorKind::invalid_input, "could not resolve to any address");
  if (rec) co_return last;
  for (const auto& entry : results) {
    boost::system::error_code ec;
    socket.socket().connect(entry.endpoint(), ec);
    if (!ec) co_return SocketAddr(entry.endpoint());
    last = IoError::from_code(ec);
  }
  co_return last;
}

}  // namespace

asio::awaitable<Result<Socks5ProxySocket>> Socks5ProxySocket::associate(
    AnyStream control, std::optional<Socks5AuthSpec> auth, UdpAssociateOptions options) {
  const auto server_ip = peer_ip_of(control);

  auto sock = co_await sys::bind_outbound_udp_socket(udp::endpoint(asio::ip::address_v4::any(), 0),
                                                     options.dial);
  if (!sock) co_return udp_associate_error(sock.error());
  if (options.mtu) {
    if (auto r = sys::allow_ip_fragmentation(sys::IpFamily::v4, sock->socket().native_handle());
        !r)
      co_return udp_associate_error(r.error());
  }
  // Has to follow the bind, which settles the port that the request then tells the server.
  auto local = sock->local_addr();
  if (!local) co_return udp_associate_error(local.error());

  auto bound = co_await Socks5ProxyStream::udp_associate_over(control, Address(*local), auth);
  if (!bound) co_return udp_associate_error(IoError(ErrorKind::other, bound.error().to_string()));

  auto relay = co_await connect_relay(*sock, relay_addr(*bound, server_ip));
  if (!relay) co_return udp_associate_error(relay.error());
  co_return Socks5ProxySocket(std::move(*sock), std::move(control), *relay);
}

asio::awaitable<Result<Socks5ProxySocket>> Socks5ProxySocket::connect_udp(
    sys::RemoteResolver& resolver, Address server, std::optional<Socks5AuthSpec> auth,
    UdpAssociateOptions options) {
  auto tcp = co_await sys::tcp::TcpStream::connect_remote_with_opts(resolver, std::move(server),
                                                                    options.dial);
  if (!tcp) co_return udp_associate_error(tcp.error());
  co_return co_await associate(AnyStream(std::move(tcp->socket())), std::move(auth),
                               std::move(options));
}

asio::awaitable<Result<std::size_t>> Socks5ProxySocket::send(
    const Address& target, std::span<const std::uint8_t> payload) {
  auto datagram = encapsulate(0, target, payload);
  if (!datagram) co_return datagram.error();
  auto [ec, n] = co_await socket_.socket().async_send(asio::buffer(*datagram),
                                                      asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return IoError::from_code(ec);
  // Returns the payload's size rather than the bytes sent: 1400 bytes to an IPv4 target leave as
  // 1410.
  co_return payload.size();
}

asio::awaitable<Result<std::pair<std::size_t, Address>>> Socks5ProxySocket::recv(
    std::span<std::uint8_t> buffer) {
  // The header lands in the caller's buffer too, so it must be larger than the expected payload,
  // by 10 bytes for an IPv4 source.
  auto [ec, n] = co_await socket_.socket().async_receive(
      asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return IoError::from_code(ec);
  ByteCursor cursor(std::span<const std::uint8_t>(buffer.data(), n));
  auto source = UdpAssociateHeader::read_from(cursor);
  // The bad datagram has already left the socket, so the next call reads the one after it.
  if (!source) co_return source.error();
  const std::size_t header = cursor.position();
  const std::size_t len = n - header;
  // Source and destination overlap whenever the payload is longer than the header, so memcpy would
  // not do.
  std::memmove(buffer.data(), buffer.data() + header, len);
  co_return std::pair<std::size_t, Address>(len, std::move(*source));
}

}  // namespace zorvik::socks5
