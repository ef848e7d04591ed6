// The server side of the SOCKS wire messages: the SOCKS4/4a request and
// reply, the SOCKS5 method selection, the username/password sub-negotiation
// and the SOCKS5 request and reply. The SOCKS5 error type is shared with the
// engine's SOCKS5 client (socks5::Error).
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/socks5/socks5.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik::socks {

// SOCKS4 result codes.
inline constexpr std::uint8_t kSocks4Granted = 90;
inline constexpr std::uint8_t kSocks4Rejected = 91;
inline constexpr std::uint8_t kSocks4CannotConnect = 92;
// Longest SOCKS4 USERID and SOCKS4a HOST this server reads (without the
// terminating zero byte).
inline constexpr std::size_t kSocks4MaxField = 255;

// SOCKS5 reply codes (the REP byte).
enum class Reply : std::uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  ConnectionNotAllowed = 0x02,
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

// The reply code that answers a failed read: ConnectionRefused for an I/O
// error of kind connection refused, CommandNotSupported for an unsupported
// command, the code itself for a reply error, GeneralFailure otherwise.
std::uint8_t as_reply(const socks5::Error& e) noexcept;

// A buffered reader over a client stream (8192 bytes for SOCKS4), whose
// leftover bytes the caller forwards once the request is read.
class BufferedReader {
 public:
  explicit BufferedReader(AnyStream& s, std::size_t capacity = 8192)
      : s_(s), buf_(capacity) {}

  // Exactly n bytes; unexpected_eof when the stream ends first.
  boost::asio::awaitable<Result<void>> read_exact(std::uint8_t* out, std::size_t n);
  // Bytes up to (not including) the next zero byte, which is consumed. More
  // than `limit` bytes before it is invalid data; unexpected_eof when the
  // stream ends first.
  boost::asio::awaitable<Result<std::string>> read_until_zero(std::size_t limit);

  // Bytes read from the stream and not yet consumed.
  std::span<const std::uint8_t> leftover() const noexcept {
    return {buf_.data() + pos_, end_ - pos_};
  }

 private:
  boost::asio::awaitable<Result<void>> fill();

  AnyStream& s_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A SOCKS4 request error: the kind of fault and, for a bad version or
// command, the offending byte.
struct Socks4RequestError {
  enum class Kind : std::uint8_t { io, name_not_utf8, unsupported, name_too_long } kind =
      Kind::io;
  Error io;
  std::uint8_t value = 0;
};

struct Socks4Request {
  std::uint8_t command = 0;  // 1 CONNECT, 2 BIND
  Address target;
  std::string user_id;
};

boost::asio::awaitable<Result<Socks4Request, Socks4RequestError>> read_socks4_request(
    BufferedReader& reader);

// The 8-byte SOCKS4 reply: 0, the code, port and address zero.
std::array<std::uint8_t, 8> socks4_reply(std::uint8_t code) noexcept;

// The SOCKS5 method-selection request: the offered methods.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, socks5::Error>> read_handshake_request(
    AnyStream& s);

// The username/password request: the two fields as raw bytes.
struct PasswdAuthRequest {
  std::string user_name;
  std::string password;
};
boost::asio::awaitable<Result<PasswdAuthRequest, socks5::Error>> read_passwd_auth_request(
    AnyStream& s);

struct Socks5Request {
  std::uint8_t command = 0;  // 1 CONNECT, 2 BIND, 3 UDP ASSOCIATE
  Address target;
};
boost::asio::awaitable<Result<Socks5Request, socks5::Error>> read_socks5_request(AnyStream& s);

// The SOCKS5 address form read from a stream: 0x01 IPv4, 0x03 name, 0x04
// IPv6, then the port. A name that is not UTF-8 fails with "address read
// error", another type byte with "address typr not support" (both kind
// other); a stream that ends early with unexpected_eof.
boost::asio::awaitable<Result<Address>> read_address(AnyStream& s);

// The SOCKS5 reply: 05, the code, 00, the address form.
std::vector<std::uint8_t> tcp_response(std::uint8_t reply, const Address& addr);

// Writes all of `bytes`; a write that accepts nothing is write-zero.
boost::asio::awaitable<Result<void>> write_all(AnyStream& s, std::span<const std::uint8_t> bytes);

}  // namespace zorvik::socks
