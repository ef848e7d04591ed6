/*
 * Turns what a SOCKS client sends into request values and builds the bytes that answer it, leaving
 * what to do with a request to the caller. The readers are coroutines that yield either the parsed
 * value or an error, and as_reply maps a SOCKS5 error to the code to send back. SOCKS4 fields end
 * at a zero byte an unknown distance away, so they go through BufferedReader, which may read past
 * the request. SOCKS5 messages carry their lengths and are read straight from the stream, without
 * a byte too many.
 */
#include "inbound/socks/socks_codec.hpp"

#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace zorvik::socks {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Awaited operations hand their error_code back as a value instead of throwing, so it can become a
// Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An early end gets a kind of its own because the server ends quietly on some cut requests but
// reports other errors.
Error stream_error(const error_code& ec) {
  if (ec == asio::error::eof) return Error(ErrorKind::unexpected_eof, "early eof");
  return Error::from_code(ec);
}

// Unbuffered, so what follows stays in the stream for the next reader or the tunnel. async_read
// succeeds only once the buffer is full, so the count needs no check.
asio::awaitable<Result<void>> read_exact(AnyStream& s, std::uint8_t* out, std::size_t n) {
  if (n == 0) co_return Result<void>{};
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out, n), kTuple);
  if (ec) co_return stream_error(ec);
  (void)got;
  co_return Result<void>{};
}

}  // namespace

std::uint8_t as_reply(const socks5::Error& e) noexcept {
  using K = socks5::Error::Kind;
  switch (e.kind()) {
    case K::Io:
      return e.io_error().kind() == ErrorKind::connection_refused
                 ? static_cast<std::uint8_t>(Reply::ConnectionRefused)
                 : static_cast<std::uint8_t>(Reply::GeneralFailure);
    case K::UnsupportedCommand:
      return static_cast<std::uint8_t>(Reply::CommandNotSupported);
    case K::Reply:
      return e.value();
    default:
      return static_cast<std::uint8_t>(Reply::GeneralFailure);
  }
}

// Called only when the buffer is used up, so the rewind frees the whole capacity. With no room
// left, the read would return 0 bytes and look like the end of the stream.
asio::awaitable<Result<void>> BufferedReader::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                             kTuple);
  if (ec) co_return stream_error(ec);
  if (n == 0) co_return Error(ErrorKind::unexpected_eof, "early eof");
  end_ += n;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> BufferedReader::read_exact(std::uint8_t* out, std::size_t n) {
  // Buffered bytes go first. For n = 8 with 3 bytes waiting, one pass copies 3, then a fill brings
  // more and the next copies up to 5.
  while (n > 0) {
    if (pos_ == end_) {
      if (auto r = co_await fill(); !r) co_return r.error();
    }
    const std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> BufferedReader::read_until_zero(std::size_t limit) {
  std::string out;
  for (;;) {
    if (pos_ == end_) {
      if (auto r = co_await fill(); !r) co_return r.error();
    }
    const auto* begin = buf_.data() + pos_;
    const auto* stop = buf_.data() + end_;
    const auto* zero = std::find(begin, stop, std::uint8_t{0});
    // A field may span several fills: each pass adds its piece, up to the zero or, if none is
    // there yet, to the end of the buffer.
    out.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(zero - begin));
    pos_ += static_cast<std::size_t>(zero - begin);
    // Tested on every pass, so a client that never sends a zero cannot grow the string without
    // end. With a limit of 255, a field of 256 bytes fails even when its zero is already buffered.
    if (out.size() > limit) co_return Error(ErrorKind::invalid_data, "field too long");
    if (zero != stop) {
      ++pos_;
      co_return out;
    }
    // The buffer is consumed; the next fill starts it over.
  }
}

asio::awaitable<Result<Socks4Request, Socks4RequestError>> read_socks4_request(
    BufferedReader& reader) {
  using K = Socks4RequestError::Kind;
  std::array<std::uint8_t, 8> head{};
  if (auto r = co_await reader.read_exact(head.data(), head.size()); !r) {
    co_return Socks4RequestError{K::io, r.error()};
  }
  if (head[0] != 4) co_return Socks4RequestError{K::unsupported, {}, head[0]};
  if (head[1] != 1 && head[1] != 2) co_return Socks4RequestError{K::unsupported, {}, head[1]};
  Socks4Request req;
  req.command = head[1];
  // The high byte comes first: 0x01 0xBB gives 256 + 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>((head[2] << 8) | head[3]);
  // The user id precedes any host name, so it must be consumed first. One that is too long stays
  // an io error and gets no reply, unlike a host that is too long.
  auto user = co_await reader.read_until_zero(kSocks4MaxField);
  if (!user) co_return Socks4RequestError{K::io, user.error()};
  req.user_id = std::move(*user);
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await reader.read_until_zero(kSocks4MaxField);
    if (!host) {
      // A name too long for any address form is refused (the caller answers
      // it); a cut stream stays an I/O error.
      if (host.error().kind() == ErrorKind::invalid_data) {
        co_return Socks4RequestError{K::name_too_long, host.error()};
      }
      co_return Socks4RequestError{K::io, host.error()};
    }
    if (!is_valid_utf8(*host)) co_return Socks4RequestError{K::name_not_utf8, {}, 0};
    req.target = Address::domain(std::move(*host), port);
  } else {
    req.target = Address(SocketAddr::v4({head[4], head[5], head[6], head[7]}, port));
  }
  co_return req;
}

std::array<std::uint8_t, 8> socks4_reply(std::uint8_t code) noexcept {
  return {0, code, 0, 0, 0, 0, 0, 0};
}

asio::awaitable<Result<std::vector<std::uint8_t>, socks5::Error>> read_handshake_request(
    AnyStream& s) {
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await read_exact(s, head.data(), 2); !r) co_return socks5::Error::io(r.error());
  if (head[0] != 5) {
    co_return socks5::Error::with_byte(socks5::Error::Kind::UnsupportedSocksVersion, head[0]);
  }
  // The count byte allows 0 to 255 methods. Zero yields an empty list, in which the caller then
  // finds no match.
  std::vector<std::uint8_t> methods(head[1]);
  if (auto r = co_await read_exact(s, methods.data(), methods.size()); !r) {
    co_return socks5::Error::io(r.error());
  }
  co_return methods;
}

asio::awaitable<Result<PasswdAuthRequest, socks5::Error>> read_passwd_auth_request(
    AnyStream& s) {
  std::uint8_t b = 0;
  if (auto r = co_await read_exact(s, &b, 1); !r) co_return socks5::Error::io(r.error());
  if (b != 1) {
    co_return socks5::Error::with_byte(socks5::Error::Kind::UnsupportedPasswdAuthVersion, b);
  }
  PasswdAuthRequest req;
  // Both fields are a length byte and that many bytes, user name first. A zero length is refused,
  // so neither field of a returned request is empty.
  for (std::string* field : {&req.user_name, &req.password}) {
    if (auto r = co_await read_exact(s, &b, 1); !r) co_return socks5::Error::io(r.error());
    if (b == 0) co_return socks5::Error::passwd_auth_invalid_request();
    field->resize(b);
    if (auto r = co_await read_exact(s, reinterpret_cast<std::uint8_t*>(field->data()), b); !r) {
      co_return socks5::Error::io(r.error());
    }
  }
  co_return req;
}

asio::awaitable<Result<Address>> read_address(AnyStream& s) {
  std::uint8_t type = 0;
  if (auto r = co_await read_exact(s, &type, 1); !r) co_return r.error();
  // Sized for the longest form, IPv6, with 16 address bytes and 2 port bytes.
  std::array<std::uint8_t, 18> raw{};
  switch (type) {
    case 0x01: {
      if (auto r = co_await read_exact(s, raw.data(), 6); !r) co_return r.error();
      const auto port = static_cast<std::uint16_t>((raw[4] << 8) | raw[5]);
      co_return Address(SocketAddr::v4({raw[0], raw[1], raw[2], raw[3]}, port));
    }
    case 0x03: {
      std::uint8_t len = 0;
      if (auto r = co_await read_exact(s, &len, 1); !r) co_return r.error();
      std::string name(len, '\0');
      if (auto r = co_await read_exact(s, reinterpret_cast<std::uint8_t*>(name.data()), len); !r) {
        co_return r.error();
      }
      if (auto r = co_await read_exact(s, raw.data(), 2); !r) co_return r.error();
      // Tested after the port is read, so the address is consumed in full even when its name is
      // refused.
      if (!is_valid_utf8(name)) co_return Error(ErrorKind::other, "address read error");
      co_return Address::domain(std::move(name),
                                static_cast<std::uint16_t>((raw[0] << 8) | raw[1]));
    }
    case 0x04: {
      if (auto r = co_await read_exact(s, raw.data(), 18); !r) co_return r.error();
      SocketAddr::V6Bytes ip{};
      std::copy_n(raw.begin(), 16, ip.begin());
      co_return Address(SocketAddr::v6(ip, static_cast<std::uint16_t>((raw[16] << 8) | raw[17])));
    }
    default:
      co_return Error(ErrorKind::other, "address typr not support");
  }
}

asio::awaitable<Result<Socks5Request, socks5::Error>> read_socks5_request(AnyStream& s) {
  std::array<std::uint8_t, 3> head{};
  if (auto r = co_await read_exact(s, head.data(), 3); !r) co_return socks5::Error::io(r.error());
  if (head[0] != 5) {
    co_return socks5::Error::with_byte(socks5::Error::Kind::UnsupportedSocksVersion, head[0]);
  }
  // Tested before the address, so an unknown command is reported as such whatever follows it.
  if (head[1] < 1 || head[1] > 3) {
    co_return socks5::Error::with_byte(socks5::Error::Kind::UnsupportedCommand, head[1]);
  }
  auto addr = co_await read_address(s);
  // Address faults travel as Io, so as_reply answers an unknown address type with GeneralFailure.
  if (!addr) co_return socks5::Error::io(addr.error());
  co_return Socks5Request{head[1], std::move(*addr)};
}

std::vector<std::uint8_t> tcp_response(std::uint8_t reply, const Address& addr) {
  std::vector<std::uint8_t> out{5, reply, 0};
  if (!write_address(addr, out)) {
    // Only a name over 255 bytes has no wire form; answer with 0.0.0.0:0.
    out.resize(3);
    (void)write_address(Address(), out);
  }
  return out;
}

asio::awaitable<Result<void>> write_all(AnyStream& s, std::span<const std::uint8_t> bytes) {
  // A stream may take only part of the data. If it takes 4 of 10 bytes, the next pass offers the
  // other 6; a write of 0 must fail, or the loop would repeat forever.
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] =
        co_await s.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done), kTuple);
    if (ec) co_return Error::from_code(ec);
    if (n == 0) co_return Error(ErrorKind::write_zero, "write zero");
    done += n;
  }
  co_return Result<void>{};
}

}  // namespace zorvik::socks
