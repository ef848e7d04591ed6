// The engine's connection target: the destination of every proxied stream and
// datagram, the key of routing decisions and the server address of relay
// layers read from configuration.
//
// Shape:
//   Address            a value holding exactly one of
//     Address::Socket  (= SocketAddr) an IPv4 address and port, or an IPv6
//                      address, port, flow information and scope id
//     Address::Domain  a host name (bytes kept as given, never case-folded)
//                      and a port
//
// Wire form is the SOCKS5 address (RFC 1928 section 5):
//   01 | 4-byte IPv4 | port BE          (7 bytes)
//   03 | N | N name bytes | port BE     (N + 4 bytes, N <= 255)
//   04 | 16-byte IPv6 | port BE         (19 bytes; flow info and scope id are
//                                        not carried and read back as 0)
//
// Text form: "name:port" for names, "1.2.3.4:80" for IPv4 and "[v6]:port" for
// IPv6 in RFC 5952 form, with "%<scope id>" inside the brackets when the scope
// id is not 0 (the number, not an interface name, so that the text parses back
// to the same value).
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvik {

// ---------------------------------------------------------------------------
// AddressError

class AddressError {
 public:
  // In this order; the order is part of the type (it is compared and printed).
  enum class Kind : std::uint8_t {
    AddressDomainInvalidEncoding,
    AddressTypeNotSupported,
    AddressParseErr,
    AddressReadFromBuf,
    LookUp,
    Io,
  };

  // An Io error holding a default Error; it exists because result<T, E>
  // needs a default error value. Real errors come from the factories below.
  AddressError() noexcept = default;

  static AddressError domain_invalid_encoding() {
    return AddressError(Kind::AddressDomainInvalidEncoding);
  }
  static AddressError type_not_supported(std::uint8_t type_byte);
  static AddressError parse_err(std::string text);
  static AddressError read_from_buf() { return AddressError(Kind::AddressReadFromBuf); }
  static AddressError look_up() { return AddressError(Kind::LookUp); }
  static AddressError io(Error error);

  Kind kind() const noexcept { return kind_; }
  // Payloads: the type byte (AddressTypeNotSupported), the whole text that
  // failed (AddressParseErr), the I/O error (Io). Zero / empty otherwise.
  std::uint8_t type_byte() const noexcept { return type_byte_; }
  const std::string& text() const noexcept { return text_; }
  const Error& io_error() const noexcept { return io_; }

  // Display text, e.g. "address type not support ,type:5".
  std::string to_string() const;
  // Kind name with its payload, e.g. AddressTypeNotSupported(5),
  // AddressParseErr("example.com").
  std::string debug_string() const;

  // The error as an engine I/O error, for callers that only carry Error: Io
  // gives its own error back; the others become invalid data (wire form),
  // invalid input (text) or not found (lookup), with the display text.
  Error to_error() const;

  friend bool operator==(const AddressError& a, const AddressError& b) noexcept {
    return a.kind_ == b.kind_ && a.type_byte_ == b.type_byte_ && a.text_ == b.text_ &&
           a.io_ == b.io_;
  }

 private:
  explicit AddressError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_ = Kind::Io;
  std::uint8_t type_byte_ = 0;
  std::string text_;
  Error io_;
};

std::ostream& operator<<(std::ostream& os, const AddressError& e);

// Only misuse (taking the value of a failed result) reaches this.
[[noreturn]] void throw_exception_from_error(const AddressError& e,
                                             const boost::source_location& loc);

// ---------------------------------------------------------------------------
// SocketAddr: an IP socket address.

class SocketAddr {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  // 0.0.0.0:0
  SocketAddr() noexcept = default;

  static SocketAddr v4(const V4Bytes& ip, std::uint16_t port) noexcept;
  static SocketAddr v6(const V6Bytes& ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0) noexcept;

  // An Asio address keeps its family; an IPv6 address brings its scope id.
  SocketAddr(const boost::asio::ip::address& ip, std::uint16_t port) noexcept;
  // Endpoints keep flow information and scope id (both live in sockaddr_in6).
  explicit SocketAddr(const boost::asio::ip::tcp::endpoint& ep) noexcept;
  explicit SocketAddr(const boost::asio::ip::udp::endpoint& ep) noexcept;

  bool is_ipv4() const noexcept { return family_ == Family::v4; }
  bool is_ipv6() const noexcept { return family_ == Family::v6; }
  std::uint16_t port() const noexcept { return port_; }
  // 0 for IPv4.
  std::uint32_t flowinfo() const noexcept { return flowinfo_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }

  // Network-order bytes: 4 for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> ip_bytes() const noexcept {
    return std::span<const std::uint8_t>(ip_.data(), is_ipv4() ? 4 : 16);
  }
  V4Bytes v4_bytes() const noexcept;  // the first 4 bytes; meaningful for IPv4
  const V6Bytes& v6_bytes() const noexcept { return ip_; }  // meaningful for IPv6

  // The IP address (an IPv6 one carries the scope id).
  boost::asio::ip::address ip() const;

  boost::asio::ip::tcp::endpoint tcp_endpoint() const noexcept;
  boost::asio::ip::udp::endpoint udp_endpoint() const noexcept;

  SocketAddr with_port(std::uint16_t port) const noexcept {
    SocketAddr s = *this;
    s.port_ = port;
    return s;
  }

  // "1.2.3.4:80", "[::1]:53", "[fe80::1%3]:80".
  std::string to_string() const;
  // Appends the text form; used on hot paths to avoid a temporary string.
  void append_to(std::string& out) const;

  // Order: IPv4 before IPv6, then address bytes, port, flow info, scope id.
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

  std::size_t hash() const noexcept;

 private:
  enum class Family : std::uint8_t { v4 = 0, v6 = 1 };

  // Member order is the comparison order. For IPv4 only the first four bytes
  // of ip_ are used; the rest, flowinfo_ and scope_id_ stay 0.
  Family family_ = Family::v4;
  V6Bytes ip_{};
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SocketAddr& a);

// RFC 5952 text of an IPv6 address (lower-case hex, the longest run of two or
// more zero groups shortened to "::", the first such run on a tie, IPv4-mapped
// addresses as ::ffff:a.b.c.d). No brackets, no scope.
std::string ipv6_to_string(const SocketAddr::V6Bytes& ip);

// ---------------------------------------------------------------------------
// Address

// Longest host name the wire form can carry (its length is one byte).
inline constexpr std::size_t kMaxDomainLen = 255;

class Address {
 public:
  using Socket = SocketAddr;

  struct Domain {
    std::string name;
    std::uint16_t port = 0;

    // Names byte by byte as unsigned bytes (a proper prefix first), then port.
    friend auto operator<=>(const Domain&, const Domain&) = default;
    friend bool operator==(const Domain&, const Domain&) = default;
  };

  Address() = default;  // 0.0.0.0:0
  Address(Socket s) noexcept : v_(s) {}
  Address(Domain d) noexcept : v_(std::move(d)) {}
  explicit Address(const boost::asio::ip::tcp::endpoint& ep) noexcept : v_(Socket(ep)) {}
  explicit Address(const boost::asio::ip::udp::endpoint& ep) noexcept : v_(Socket(ep)) {}
  Address(const boost::asio::ip::address& ip, std::uint16_t port) noexcept
      : v_(Socket(ip, port)) {}

  static Address domain(std::string name, std::uint16_t port) {
    return Address(Domain{std::move(name), port});
  }

  bool is_socket() const noexcept { return v_.index() == 0; }
  bool is_domain() const noexcept { return v_.index() == 1; }
  // nullptr when the address is of the other kind.
  const Socket* as_socket() const noexcept { return std::get_if<Socket>(&v_); }
  const Domain* as_domain() const noexcept { return std::get_if<Domain>(&v_); }
  const std::variant<Socket, Domain>& kind() const noexcept { return v_; }

  std::uint16_t port() const noexcept;

  // Text form ("{}:{}" for names; see SocketAddr::to_string). The debug form
  // is the same text.
  std::string to_string() const;
  std::string debug_string() const { return to_string(); }

  // Length of the wire form: 7, N + 4 or 19. For a name longer than 255 bytes
  // (which has no wire form) this is still N + 4; the writers refuse it.
  std::size_t serialized_len() const noexcept;

  // Parses "host:port", "1.2.3.4:port", "[v6]:port" or "[v6%scope]:port".
  // A socket-address literal gives a Socket; anything else is split at its
  // colons: the host name is everything before the first colon (unchecked,
  // possibly empty), the port is the text up to the second colon (decimal
  // with an optional "+", 0..65535) and the rest is ignored. Failures are
  // AddressParseErr holding the whole input.
  static Result<Address, AddressError> from_str(std::string_view text);

  // Reads one wire-form address at the cursor's position. On success the
  // position stands just after the port; on failure what was consumed so far
  // (type byte, length byte, name bytes) stays consumed.
  static Result<Address, AddressError> read_cursor(ByteCursor& cursor);

  friend auto operator<=>(const Address&, const Address&) = default;
  friend bool operator==(const Address&, const Address&) = default;

  std::size_t hash() const noexcept;

 private:
  // Socket first: the variant orders by index, so every Socket sorts before
  // every Domain.
  std::variant<Socket, Domain> v_;
};

std::ostream& operator<<(std::ostream& os, const Address& a);

// Appends the wire form of addr to buf. A host name longer than 255 bytes has
// no wire form: it is refused with an Io error of kind invalid_input and buf is
// left unchanged, rather than sending a truncated name to the peer.
Result<void, AddressError> write_address(const Address& addr, std::vector<std::uint8_t>& buf);

// Writes the wire form at the start of out and returns its length, for callers
// that reserve serialized_len() bytes ahead of a payload. Refuses a host name
// longer than 255 bytes as above and a buffer shorter than serialized_len()
// (Io, invalid_input); nothing is written in either case.
Result<std::size_t, AddressError> write_address_into(const Address& addr,
                                                     std::span<std::uint8_t> out);

}  // namespace zorvik

template <>
struct std::hash<zorvik::SocketAddr> {
  std::size_t operator()(const zorvik::SocketAddr& a) const noexcept { return a.hash(); }
};

template <>
struct std::hash<zorvik::Address> {
  std::size_t operator()(const zorvik::Address& a) const noexcept { return a.hash(); }
};
