// SOCKS5 client (RFC 1928) with user-name/password authentication (RFC 1929).
//
// The client runs one exchange over a stream already opened to the SOCKS5
// server: method selection, optional authentication, then one request
// (CONNECT or UDP ASSOCIATE) and its reply. After a CONNECT the stream carries
// the payload both ways unchanged, so the proxied stream is the relay stream
// itself. Every client message is built whole and written in one go.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::socks5 {

// Credentials of an outbound (settings keys "user_name" and "password").
struct Socks5AuthSpec {
  std::string user_name;
  std::string password;

  friend bool operator==(const Socks5AuthSpec&, const Socks5AuthSpec&) = default;
};

enum class Command : std::uint8_t { connect = 0x01, udp_associate = 0x03 };

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodPassword = 0x02;
inline constexpr std::uint8_t kPasswordAuthVersion = 0x01;

// The RFC 1928 name of a reply code: "Succeeded", "General failure", ...,
// "Other reply (N)" (decimal) past the known codes.
std::string reply_text(std::uint8_t code);

// The SOCKS5 error. Numbers print in hexadecimal with a "0x" prefix.
class Error {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Address,
    UnsupportedSocksVersion,
    UnsupportedCommand,
    UnsupportedPasswdAuthVersion,
    PasswdAuthInvalidRequest,
    NoAcceptableMethod,
    PasswdAuthRejected,
    Reply,
  };

  Error() = default;  // Io with a default error; needed by result<T, E>.
  static Error io(zorvik::Error e);
  static Error address(AddressError e);
  static Error with_byte(Kind kind, std::uint8_t value);
  static Error passwd_auth_invalid_request() {
    return with_byte(Kind::PasswdAuthInvalidRequest, 0);
  }
  static Error reply(std::uint8_t code) { return with_byte(Kind::Reply, code); }

  Kind kind() const noexcept { return kind_; }
  // The version byte, method, status or reply code the error is about.
  std::uint8_t value() const noexcept { return value_; }
  const zorvik::Error& io_error() const noexcept { return io_; }

  std::string to_string() const;
  // The error as an engine I/O error: an I/O error as it is, an address error
  // as AddressError::to_error gives it, anything else of kind other with this
  // error's text.
  zorvik::Error to_io_error() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.io_ == b.io_ &&
           a.address_ == b.address_;
  }

 private:
  Kind kind_ = Kind::Io;
  std::uint8_t value_ = 0;
  zorvik::Error io_;
  AddressError address_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

// Method selection: 0x05, the number of methods, the methods.
struct HandshakeRequest {
  static void write_to_buf(std::span<const std::uint8_t> methods, std::vector<std::uint8_t>& buf);
};

// The RFC 1929 request. Both texts must be 1 to 255 bytes long.
class PasswdAuthRequest {
 public:
  static Result<PasswdAuthRequest, Error> create(std::string_view user_name,
                                                 std::string_view password);
  // 0x01, user-name length, user name, password length, password.
  void write_to_buf(std::vector<std::uint8_t>& buf) const;

 private:
  PasswdAuthRequest(std::string_view u, std::string_view p) : user_(u), password_(p) {}
  std::string user_;
  std::string password_;
};

// Runs the whole exchange for `command` and `target` over `stream` and returns
// the address of the server's reply (the bound address). Each read waits for
// exactly the bytes it needs; there is no time limit here (the caller bounds
// the connect as a whole).
boost::asio::awaitable<Result<Address, Error>> negotiate(AnyStream& stream, Command command,
                                                         const Address& target,
                                                         const std::optional<Socks5AuthSpec>& auth);

struct Socks5ProxyStream {
  // CONNECT to `target`; the stream comes back ready to carry the payload.
  // On failure the stream is dropped, which closes it.
  static boost::asio::awaitable<Result<AnyStream, Error>> from_stream(
      AnyStream stream, Address target, std::optional<Socks5AuthSpec> auth);

  // UDP ASSOCIATE with `client` as the request address; returns the bound
  // address of the reply. The stream stays open: the association lives as
  // long as it does.
  static boost::asio::awaitable<Result<Address, Error>> udp_associate_over(
      AnyStream& stream, const Address& client, const std::optional<Socks5AuthSpec>& auth);
};

}  // namespace zorvik::socks5
