/*
 * Runs the client side of a SOCKS5 exchange on an already connected stream and turns each way it
 * can fail into an Error. negotiate does the work for both entry points: from_stream asks for a
 * TCP connection and hands the stream back, udp_associate_over asks for a UDP association and
 * returns the address the server bound. It builds the messages first, then alternates write_all
 * and read_exact in the fixed order of the protocol, so nothing else may read or write the stream
 * meanwhile. Error keeps the failing byte or the underlying error, and to_string and to_io_error
 * turn it into text or the common error type.
 */
#include "outbound/socks5/socks5.hpp"

#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace zorvik::socks5 {

namespace asio = boost::asio;

namespace {

// Prints without padding, so 5 becomes 0x5 and 255 becomes 0xff. The longest result needs 5 bytes
// with its terminator.
std::string hex(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

// Asio reports the end of the stream as an error code; the exchange reports
// it with the text every caller of the SOCKS5 client knows.
zorvik::Error stream_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return zorvik::Error(ErrorKind::unexpected_eof, "early eof");
  return zorvik::Error::from_code(ec);
}

asio::awaitable<Result<void, Error>> write_all(AnyStream& stream,
                                               const std::vector<std::uint8_t>& msg) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(msg),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::io(stream_error(ec));
  // async_write stops without an error when the stream accepts nothing.
  if (n < msg.size()) co_return Error::io(zorvik::Error(ErrorKind::write_zero, "write zero"));
  co_return Result<void, Error>();
}

asio::awaitable<Result<void, Error>> read_exact(AnyStream& stream, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(out.data(), out.size()),
                                           asio::as_tuple(asio::use_awaitable));
  (void)n;
  // async_read succeeds only when the whole span is filled, so the error alone decides and a short
  // read shows up as "early eof".
  if (ec) co_return Error::io(stream_error(ec));
  co_return Result<void, Error>();
}

}  // namespace

// Texts for the reply codes of the SOCKS5 standard. Codes it does not define keep their number, so
// 9 gives "Other reply (9)".
std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 0: return "Succeeded";
    case 1: return "General failure";
    case 2: return "Connection not allowed";
    case 3: return "Network unreachable";
    case 4: return "Host unreachable";
    case 5: return "Connection refused";
    case 6: return "TTL expired";
    case 7: return "Command not supported";
    case 8: return "Address type not supported";
    default: return "Other reply (" + std::to_string(code) + ")";
  }
}

// Each factory sets the kind and only the field that goes with it. Read io_, address_ or value_
// only after checking kind_, as to_string does.
Error Error::io(zorvik::Error e) {
  Error out;
  out.kind_ = Kind::Io;
  out.io_ = std::move(e);
  return out;
}

Error Error::address(AddressError e) {
  Error out;
  out.kind_ = Kind::Address;
  out.address_ = std::move(e);
  return out;
}

Error Error::with_byte(Kind kind, std::uint8_t value) {
  Error out;
  out.kind_ = kind;
  out.value_ = value;
  return out;
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io: return io_.to_string();
    case Kind::Address: return address_.to_string();
    case Kind::UnsupportedSocksVersion: return "unsupported socks version " + hex(value_);
    case Kind::UnsupportedCommand: return "unsupported command " + hex(value_);
    case Kind::UnsupportedPasswdAuthVersion:
      return "unsupported username/password authentication version " + hex(value_);
    case Kind::PasswdAuthInvalidRequest: return "username/password authentication invalid request";
    case Kind::NoAcceptableMethod:
      return "socks5 server did not accept any offered auth method (chose " + hex(value_) + ")";
    case Kind::PasswdAuthRejected:
      return "socks5 username/password authentication rejected (status " + hex(value_) + ")";
    case Kind::Reply: return reply_text(value_);
  }
  // Reached only if kind_ holds a value with no case above.
  return "socks5 error";
}

// I/O and address errors pass through their own conversion, so a caller can still tell an
// unexpected eof by its kind. The protocol errors all become ErrorKind::other and differ only in
// their text.
zorvik::Error Error::to_io_error() const {
  if (kind_ == Kind::Io) return io_;
  if (kind_ == Kind::Address) return address_.to_error();
  return zorvik::Error(ErrorKind::other, to_string());
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

// Hook that Boost.System's result looks up by argument type when value() is called on a failed
// result; without it the error type could not be thrown.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error("value of a failed result: " + e.to_string());
}

void HandshakeRequest::write_to_buf(std::span<const std::uint8_t> methods,
                                    std::vector<std::uint8_t>& buf) {
  buf.push_back(kVersion);
  // The count travels in one byte, so `methods` must not have more than 255 entries: 256 would be
  // written as 0.
  buf.push_back(static_cast<std::uint8_t>(methods.size()));
  buf.insert(buf.end(), methods.begin(), methods.end());
}

Result<PasswdAuthRequest, Error> PasswdAuthRequest::create(std::string_view user_name,
                                                          std::string_view password) {
  // Each length travels in one byte and a zero length is not a credential.
  if (user_name.empty() || user_name.size() > 255 || password.empty() || password.size() > 255)
    return Error::passwd_auth_invalid_request();
  return PasswdAuthRequest(user_name, password);
}

// Writes version, user length, user, password length, password. For "ab" and "xyz" that is 8
// bytes. The casts lose nothing because create() refuses lengths above 255.
void PasswdAuthRequest::write_to_buf(std::vector<std::uint8_t>& buf) const {
  buf.push_back(kPasswordAuthVersion);
  buf.push_back(static_cast<std::uint8_t>(user_.size()));
  buf.insert(buf.end(), user_.begin(), user_.end());
  buf.push_back(static_cast<std::uint8_t>(password_.size()));
  buf.insert(buf.end(), password_.begin(), password_.end());
}

// Must start on a stream where no SOCKS5 byte has been exchanged yet. On success the reply has
// been read to its last byte and no further, so the next byte read belongs to whatever follows the
// exchange.
asio::awaitable<Result<Address, Error>> negotiate(AnyStream& stream, Command command,
                                                  const Address& target,
                                                  const std::optional<Socks5AuthSpec>& auth) {
  // Everything that can be refused locally is refused before the first byte
  // leaves, so a bad setting never leaves a half-run exchange on the server.
  std::optional<PasswdAuthRequest> auth_request;
  if (auth) {
    auto req = PasswdAuthRequest::create(auth->user_name, auth->password);
    if (!req) co_return req.error();
    auth_request.emplace(std::move(*req));
  }
  // Version, command and a reserved zero byte; write_address appends the target. It is built now
  // but sent only after authentication.
  std::vector<std::uint8_t> request{kVersion, static_cast<std::uint8_t>(command), 0x00};
  if (auto w = write_address(target, request); !w) co_return Error::address(w.error());

  // 1-2: method selection.
  const std::uint8_t method = auth ? kMethodPassword : kMethodNoAuth;
  std::vector<std::uint8_t> msg;
  // Offers a single method, so the server can only accept it or refuse. That is why any other
  // answer, including the standard's 0xff for none acceptable, ends the exchange below.
  HandshakeRequest::write_to_buf(std::span<const std::uint8_t>(&method, 1), msg);
  if (auto r = co_await write_all(stream, msg); !r) co_return r.error();
  // Three bytes serve all the fixed replies: the method and password answers fill the first two,
  // the head of the final reply all three.
  std::array<std::uint8_t, 3> head{};
  if (auto r = co_await read_exact(stream, std::span(head.data(), 2)); !r) co_return r.error();
  if (head[0] != kVersion) co_return Error::with_byte(Error::Kind::UnsupportedSocksVersion, head[0]);
  if (head[1] != method) co_return Error::with_byte(Error::Kind::NoAcceptableMethod, head[1]);

  // 3: user name and password.
  if (auth_request) {
    msg.clear();
    auth_request->write_to_buf(msg);
    if (auto r = co_await write_all(stream, msg); !r) co_return r.error();
    if (auto r = co_await read_exact(stream, std::span(head.data(), 2)); !r) co_return r.error();
    // The password exchange has its own version byte, separate from the SOCKS version checked
    // above.
    if (head[0] != kPasswordAuthVersion)
      co_return Error::with_byte(Error::Kind::UnsupportedPasswdAuthVersion, head[0]);
    if (head[1] != 0) co_return Error::with_byte(Error::Kind::PasswdAuthRejected, head[1]);
  }

  // 4-5: the request and the reply head.
  if (auto r = co_await write_all(stream, request); !r) co_return r.error();
  // Reads version, reply code and the reserved byte, which is not checked.
  if (auto r = co_await read_exact(stream, head); !r) co_return r.error();
  if (head[0] != kVersion) co_return Error::with_byte(Error::Kind::UnsupportedSocksVersion, head[0]);
  const std::uint8_t code = head[1];

  // 6: the bound address, read whole before the code is looked at so that the
  // stream never stops in the middle of a reply.
  std::array<std::uint8_t, 1 + 1 + 255 + 2> addr{};
  // The address has no overall length, so its type byte is read first to learn how much follows.
  // Reading more than that could swallow data that comes after the reply.
  if (auto r = co_await read_exact(stream, std::span(addr.data(), 1)); !r) co_return r.error();
  std::size_t len = 0;
  // `len` counts the type byte and the 2-byte port too: 7 for IPv4 and 19 for IPv6. A name has a
  // length byte as well, so 11 characters give 2 + 11 + 2 = 15. The longest, 255, gives 259, the
  // size of `addr`.
  switch (addr[0]) {
    case 0x01: len = 1 + 4 + 2; break;
    case 0x04: len = 1 + 16 + 2; break;
    case 0x03: {
      if (auto r = co_await read_exact(stream, std::span(addr.data() + 1, 1)); !r)
        co_return r.error();
      len = 2 + addr[1] + 2;
      break;
    }
    default:
      // The length of an unknown address type cannot be told, so the rest of the reply cannot be
      // read and the exchange ends here.
      co_return Error::io(zorvik::Error(ErrorKind::other, "address typr not support"));
  }
  // Bytes of the address already read: the type, and for a name its length byte too. So 6 remain
  // for IPv4, and 13 for a name of 11 characters.
  const std::size_t have = addr[0] == 0x03 ? 2 : 1;
  if (auto r = co_await read_exact(stream, std::span(addr.data() + have, len - have)); !r)
    co_return r.error();
  // Only names need this check. The text starts after the type and length bytes, at offset 2.
  if (addr[0] == 0x03 && !is_valid_utf8(std::span<const std::uint8_t>(addr.data() + 2, addr[1])))
    co_return Error::io(zorvik::Error(ErrorKind::other, "address read error"));
  ByteCursor cursor(std::span<const std::uint8_t>(addr.data(), len));
  auto bound = Address::read_cursor(cursor);
  if (!bound) co_return Error::io(zorvik::Error(ErrorKind::other, "address read error"));

  // 7: only now the reply code.
  if (code != 0) co_return Error::reply(code);
  co_return std::move(*bound);
}

// Takes ownership of the stream. On success the same stream is returned, now connected through to
// `target`, and the bound address is dropped. On failure the stream is not returned, so the caller
// cannot reuse it.
asio::awaitable<Result<AnyStream, Error>> Socks5ProxyStream::from_stream(
    AnyStream stream, Address target, std::optional<Socks5AuthSpec> auth) {
  auto r = co_await negotiate(stream, Command::connect, target, auth);
  if (!r) co_return r.error();
  co_return std::move(stream);
}

// Borrows the stream instead of taking it, because a SOCKS5 association ends when its TCP
// connection closes: the caller must keep the stream open while it uses the returned relay
// address.
asio::awaitable<Result<Address, Error>> Socks5ProxyStream::udp_associate_over(
    AnyStream& stream, const Address& client, const std::optional<Socks5AuthSpec>& auth) {
  co_return co_await negotiate(stream, Command::udp_associate, client, auth);
}

}  // namespace zorvik::socks5
