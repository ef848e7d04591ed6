// SOCKS5 UDP ASSOCIATE (RFC 1928 section 7): datagrams to and from the relay
// address the server names, each with a small SOCKS5 header, while the TCP
// control connection that made the association stays open.
//
// Datagram: 00 00 | FRAG | address (SOCKS5 form) | payload. The client always
// sends FRAG 0 and ignores FRAG on receipt.
#pragma once

#include "common/address/address.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/socks5/socks5.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zorvik::socks5 {

// One datagram for `target` in a buffer of exactly its size. A host name
// longer than 255 bytes has no SOCKS5 form and is refused (invalid input).
Result<std::vector<std::uint8_t>> encapsulate(std::uint8_t frag, const Address& target,
                                              std::span<const std::uint8_t> payload);

// Where datagrams go: the bound address of the reply, except that an
// unspecified IP (0.0.0.0 or ::) stands for the server itself when its IP is
// known; the bound port is kept.
Address relay_addr(const Address& bound, const std::optional<boost::asio::ip::address>& server_ip);

struct UdpAssociateHeader {
  // Reads the header of a received datagram and leaves the cursor at the
  // payload. Reserved and FRAG bytes are not checked. Failures: "address typr
  // not support" (unknown type), "address read error" (name not UTF-8), an
  // unexpected end of file when the bytes end early.
  static Result<Address> read_from(ByteCursor& cursor);
};

// How any failure of a classic UDP association reaches its caller: one I/O
// error of kind other, "socks5 udp associate err:" and the failure's text.
zorvik::Error udp_associate_error(const zorvik::Error& cause);

struct UdpAssociateOptions {
  // Options of the outbound UDP socket (interface binding, ...).
  sys::DialOptions dial;
  // The datagram MTU setting; when present the IPv4 don't-fragment flag is
  // cleared again so the system may fragment larger datagrams.
  std::optional<std::uint16_t> mtu;
};

// A UDP association: a UDP socket connected to the relay address and the
// control stream, kept open, unread and unwritten, for as long as it lives.
class Socks5ProxySocket {
 public:
  // Runs the association over an open control stream to the server. The
  // server IP is the control stream's peer when its socket can tell. Every
  // failure is "socks5 udp associate err:{}" with the failure's own text.
  static boost::asio::awaitable<Result<Socks5ProxySocket>> associate(
      AnyStream control, std::optional<Socks5AuthSpec> auth, UdpAssociateOptions options);

  // Dials the SOCKS5 server over TCP (resolving a name through `resolver`)
  // and associates over that connection; failures as for associate().
  static boost::asio::awaitable<Result<Socks5ProxySocket>> connect_udp(
      sys::RemoteResolver& resolver, Address server, std::optional<Socks5AuthSpec> auth,
      UdpAssociateOptions options);

  // Sends `payload` for `target` as one datagram; returns the payload length.
  boost::asio::awaitable<Result<std::size_t>> send(const Address& target,
                                                   std::span<const std::uint8_t> payload);

  // Receives one datagram, moves its payload to the start of `buffer` and
  // returns the payload length and the source. A datagram with a bad header
  // fails this call only; the socket stays usable.
  boost::asio::awaitable<Result<std::pair<std::size_t, Address>>> recv(
      std::span<std::uint8_t> buffer);

  const SocketAddr& relay() const noexcept { return relay_; }
  sys::UdpSocket& socket() noexcept { return socket_; }

 private:
  Socks5ProxySocket(sys::UdpSocket socket, AnyStream control, SocketAddr relay)
      : socket_(std::move(socket)), control_(std::move(control)), relay_(relay) {}

  sys::UdpSocket socket_;
  AnyStream control_;
  SocketAddr relay_;
};

}  // namespace zorvik::socks5
