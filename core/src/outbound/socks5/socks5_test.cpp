// The SOCKS5 exchange against scripted servers over an in-memory pipe: the
// bytes the client sends, and every reply the client must refuse.
#include "outbound/socks5/socks5.hpp"
#include "outbound/socks5/udp_relay.hpp"

#include "common/io/pipe_stream.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::socks5 {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Runs one step; a step that does not finish fails the test and gives an
// error of the step's own type.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // A step that did not finish leaves `out` empty. The returned error is default-built, so
  // T::error_type needs a default constructor, and callers can go on to check has_value() as
  // usual.
  auto out = testing::run_step(io, std::move(op));
  if (!out) return T(typename T::error_type());
  return std::move(*out);
}

// Joins message pieces. A braced piece is a list of byte values, so {0x03, 11} is the two bytes 3
// and 11; a run of equal bytes needs parentheses, as in Bytes(15, 0).
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Gives the characters alone, with no length in front and no terminator; the length byte is
// written out by the caller.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const Address kTarget = Address::domain("example.com", 443);
// Address type 3, the name's length 11, the name, then port 443 as 0x01bb with the high byte
// first: 15 bytes in all.
const Bytes kTargetWire = cat({{0x03, 11}, text("example.com"), {0x01, 0xbb}});
const Bytes kBoundV4 = {0x01, 10, 0, 0, 1, 0x1f, 0x90};  // 10.0.0.1:8080

struct Outcome {
  Result<Address, Error> result;
  Bytes received;  // everything the client wrote
};

// Runs one exchange against a server that sends `script` at once, then ends
// its sending side, and records all the client writes.
Outcome exchange(const Bytes& script, Command command, const Address& target,
                 const std::optional<Socks5AuthSpec>& auth, PipeOptions pipe = {}) {
  // Each exchange has its own context and pipe, so nothing left over from one case can reach the
  // next.
  asio::io_context io;
  auto [client, server] = make_pipe_pair(io.get_executor(), pipe);
  Outcome out{Error(), {}};
  bool server_done = false;
  // The lambda is handed over uncalled, so co_spawn keeps the closure, and the server end inside
  // it, alive for as long as the coroutine runs. The other captures are references to locals, so
  // the coroutine has to finish before this function returns.
  asio::co_spawn(
      io,
      [&, s = std::move(server)]() mutable -> asio::awaitable<void> {
        // All replies are sent without waiting for the client's messages, so later replies may
        // already lie in the pipe. The client must take from it only the bytes each step needs.
        co_await asio::async_write(s, asio::buffer(script), asio::as_tuple(asio::use_awaitable));
        // Ending the sending side makes a script that stops early look like a closed connection;
        // without it the client would wait for more bytes.
        co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
        for (int i = 0; i < 10000; ++i) {
          std::uint8_t buf[512];
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                    asio::as_tuple(asio::use_awaitable));
          // The bytes are stored before the error is looked at, so data that comes together with
          // the end of the stream is kept.
          out.received.insert(out.received.end(), buf, buf + n);
          if (ec) break;
        }
        server_done = true;
      },
      asio::detached);
  out.result = run(io, negotiate(client, command, target, auth));
  // Closing the client ends the server's read loop, which otherwise would wait for more data.
  client.close();
  // A context that has stopped or run out of work does nothing until it is restarted. The second
  // run lets the server coroutine drain the pipe and set server_done while `out` still exists.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(server_done);
  return out;
}

TEST(Socks5Negotiate, SendsExactMessagesAndReturnsBoundAddress) {
  struct Case {
    const char* name;
    std::optional<Socks5AuthSpec> auth;
    Command command;
    Bytes script;
    Bytes expected_sent;
    Address bound;
  };
  // Each script is the method choice, the login status if there are credentials, then the reply.
  // With credentials the client offers method 2 alone, as {5, 1, 2} shows. The bound ports are
  // big-endian: 0x00, 0x35 is 53 and 0x00, 0x50 is 80. In the IPv6 case 15 zero bytes and a 1 make
  // ::1, and 0x7f stands in the reserved byte.
  const Case cases[] = {
      {"no auth connect", std::nullopt, Command::connect, cat({{0x05, 0x00, 0x05, 0x00, 0x00},
                                                               kBoundV4}),
       cat({{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00}, kTargetWire}),
       Address(SocketAddr::v4({10, 0, 0, 1}, 8080))},
      {"password connect", Socks5AuthSpec{"alice", "s3cret"}, Command::connect,
       cat({{0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00}, kBoundV4}),
       cat({{0x05, 0x01, 0x02}, {0x01, 5}, text("alice"), {6}, text("s3cret"),
            {0x05, 0x01, 0x00}, kTargetWire}),
       Address(SocketAddr::v4({10, 0, 0, 1}, 8080))},
      {"udp associate, empty bound name", std::nullopt, Command::udp_associate,
       {0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x35},
       cat({{0x05, 0x01, 0x00}, {0x05, 0x03, 0x00}, kTargetWire}), Address::domain("", 53)},
      {"ipv6 bound, reserved byte ignored", std::nullopt, Command::connect,
       cat({{0x05, 0x00, 0x05, 0x00, 0x7f, 0x04}, Bytes(15, 0), {1, 0x00, 0x50}}),
       cat({{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00}, kTargetWire}),
       Address(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte per transfer: the client must gather replies that arrive in pieces.
    for (std::size_t max_transfer : {std::size_t(1), std::size_t(4096)}) {
      auto out = exchange(c.script, c.command, kTarget, c.auth, {.max_transfer = max_transfer});
      ASSERT_TRUE(out.result.has_value()) << out.result.error();
      EXPECT_EQ(*out.result, c.bound);
      // Compares the whole output in order, so an extra message or a wrong length byte fails as
      // well.
      EXPECT_EQ(out.received, c.expected_sent);
    }
  }
}

TEST(Socks5Negotiate, RefusesBadRepliesWithTheirTexts) {
  // The server's choice of no authentication, put in front of the cases that are about the later
  // reply.
  const Bytes ok_method = {0x05, 0x00};
  struct Case {
    const char* name;
    std::optional<Socks5AuthSpec> auth;
    Bytes script;
    std::string text;
  };
  // The order of the client's checks matters here. Code 5 with address type 2 gives the address
  // error, so the address is parsed before the code is judged. Method 2 is refused when only
  // method 0 was offered. In the name case 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot
  // continue, and 0x42 prints in decimal as 66.
  const Case cases[] = {
      {"no acceptable method", std::nullopt, {0x05, 0xff},
       "socks5 server did not accept any offered auth method (chose 0xff)"},
      {"other method chosen", std::nullopt, {0x05, 0x02},
       "socks5 server did not accept any offered auth method (chose 0x2)"},
      {"socks4 method reply", std::nullopt, {0x04, 0x00}, "unsupported socks version 0x4"},
      {"bad reply version", std::nullopt, cat({ok_method, {0x06, 0x00, 0x00}, kBoundV4}),
       "unsupported socks version 0x6"},
      {"connection refused", std::nullopt, cat({ok_method, {0x05, 0x05, 0x00}, kBoundV4}),
       "Connection refused"},
      {"type 2 read before the code", std::nullopt,
       cat({ok_method, {0x05, 0x05, 0x00, 0x02, 0, 0, 0, 0, 0, 0}}), "address typr not support"},
      {"other reply", std::nullopt, cat({ok_method, {0x05, 0x42, 0x00}, kBoundV4}),
       "Other reply (66)"},
      {"general failure", std::nullopt, cat({ok_method, {0x05, 0x01, 0x00}, kBoundV4}),
       "General failure"},
      {"address type not supported", std::nullopt,
       cat({ok_method, {0x05, 0x08, 0x00}, kBoundV4}), "Address type not supported"},
      {"one byte then close", std::nullopt, {0x05}, "early eof"},
      {"close inside bound address", std::nullopt, cat({ok_method, {0x05, 0x00, 0x00, 0x01, 1}}),
       "early eof"},
      {"bound name not utf-8", std::nullopt,
       cat({ok_method, {0x05, 0x00, 0x00, 0x03, 2, 0xc3, 0x28, 0, 80}}), "address read error"},
      {"password rejected", Socks5AuthSpec{"u", "p"}, {0x05, 0x02, 0x01, 0x01},
       "socks5 username/password authentication rejected (status 0x1)"},
      {"bad auth version", Socks5AuthSpec{"u", "p"}, {0x05, 0x02, 0x05, 0x00},
       "unsupported username/password authentication version 0x5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange(c.script, Command::connect, kTarget, c.auth);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().to_string(), c.text);
    // Callers outside this module see the converted error, so the text must come through the
    // conversion unchanged, for I/O and address errors too.
    EXPECT_EQ(out.result.error().to_io_error().to_string(), c.text);
  }
}

TEST(Socks5Negotiate, RefusesWhatCannotBeEncodedBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::optional<Socks5AuthSpec> auth;
    Address target;
    ErrorKind kind;
  };
  // A length travels in one byte, so 256 cannot be encoded and an empty user name is outside the
  // range 1 to 255. Bad credentials give kind other, a name that is too long gives invalid_input.
  const Case cases[] = {
      {"empty user name", Socks5AuthSpec{"", "p"}, kTarget, ErrorKind::other},
      {"long password", Socks5AuthSpec{"u", std::string(256, 'p')}, kTarget, ErrorKind::other},
      {"name of 256 bytes", std::nullopt, Address::domain(std::string(256, 'a'), 80),
       ErrorKind::invalid_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script would accept a login, so with credentials the failure can only come from the
    // client's own check.
    auto out = exchange({0x05, 0x02, 0x01, 0x00}, Command::connect, c.target, c.auth);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().to_io_error().kind(), c.kind);
    // Nothing received means that the check ran before method selection, not merely before the
    // message with the bad value.
    EXPECT_TRUE(out.received.empty());
  }
  // With an empty script a client that tried to read would report an early end of the stream; this
  // text shows that it stopped before that.
  auto out = exchange({}, Command::connect, kTarget, Socks5AuthSpec{"", "p"});
  EXPECT_EQ(out.result.error().to_string(), "username/password authentication invalid request");
  // 255 bytes each still fit.
  out = exchange(cat({{0x05, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00}, kBoundV4}), Command::connect,
                 kTarget, Socks5AuthSpec{std::string(255, 'u'), std::string(255, 'p')});
  EXPECT_TRUE(out.result.has_value());
  // Method selection 3, login version and user-name length 2, name 255, password length 1,
  // password 255, request head 3 and target 15: 534 bytes.
  EXPECT_EQ(out.received.size(), 3u + 2 + 255 + 1 + 255 + 3 + kTargetWire.size());
}

// The server sends "hello" right behind its reply. If the client read past the last byte of the
// bound address, part of that payload would be lost to the caller.
TEST(Socks5ProxyStream, CarriesPayloadUnchangedAfterConnect) {
  asio::io_context io;
  auto [client, server] = make_pipe_pair(io.get_executor());
  // The coroutine works on `s` inside this closure, so the closure is kept in a named variable
  // that outlives both runs of `io`.
  auto server_side = [&, s = std::move(server)]() mutable -> asio::awaitable<Result<Bytes>> {
    Bytes script = cat({{0x05, 0x00, 0x05, 0x00, 0x00}, kBoundV4, text("hello")});
    co_await asio::async_write(s, asio::buffer(script), asio::as_tuple(asio::use_awaitable));
    // Method selection 3, request head 3, target 15 and "ping" 4: the read ends after exactly 25
    // bytes.
    Bytes got(3 + 3 + kTargetWire.size() + 4);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(got),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::io(zorvik::Error::from_code(ec)).to_io_error();
    co_return got;
  };
  // Starts as an error, so a server side that never finishes fails the check at the end.
  Result<Bytes> server_got = zorvik::Error();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { server_got = co_await server_side(); },
                 asio::detached);
  auto stream = run(io, Socks5ProxyStream::from_stream(std::move(client), kTarget, std::nullopt));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  auto echoed = run(io, [&]() -> asio::awaitable<Result<Bytes>> {
    // The buffer points into a temporary, which lives until the full expression ends and so until
    // the write has completed.
    co_await asio::async_write(*stream, asio::buffer(text("ping")),
                               asio::as_tuple(asio::use_awaitable));
    Bytes buf(5);
    auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(buf),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return zorvik::Error::from_code(ec);
    co_return buf;
  }());
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, text("hello"));
  // The server may still be waiting for "ping" when the client's step is over, so the context runs
  // once more before its result is checked.
  io.restart();
  io.run_for(std::chrono::seconds(2));
  ASSERT_TRUE(server_got.has_value());
  EXPECT_EQ(Bytes(server_got->end() - 4, server_got->end()), text("ping"));
}

TEST(Socks5Udp, EncapsulatesIntoExactlySizedDatagrams) {
  const Bytes payload(30, 0xab);
  struct Case {
    const char* name;
    Address target;
    std::size_t size;
    Bytes head;
  };
  // The size is 3 bytes of header, the address and 30 bytes of payload. IPv4 adds 1 + 4 + 2,
  // giving 40; IPv6 adds 1 + 16 + 2, giving 52. A name adds type, length and port, 4 bytes, plus
  // its 11 characters, giving 48. Port 853 is 0x0355.
  const Case cases[] = {
      {"ipv4", Address(SocketAddr::v4({8, 8, 8, 8}, 53)), 40,
       {0, 0, 0, 0x01, 8, 8, 8, 8, 0x00, 0x35}},
      {"ipv6", Address(SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8}, 53)), 52,
       cat({{0, 0, 0, 0x04, 0x20, 0x01, 0x0d, 0xb8}, Bytes(12, 0), {0x00, 0x35}})},
      {"domain", Address::domain("dns.example", 853), 30 + 7 + 11,
       cat({{0, 0, 0, 0x03, 11}, text("dns.example"), {0x03, 0x55}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = encapsulate(0, c.target, payload);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->size(), c.size);
    // Equal capacity shows that the space reserved at the start was exact and the vector never had
    // to grow.
    EXPECT_EQ(d->capacity(), c.size);
    EXPECT_EQ(Bytes(d->begin(), d->begin() + c.head.size()), c.head);
    EXPECT_EQ(Bytes(d->begin() + c.head.size(), d->end()), payload);
  }
  // The name's length must fit in one byte, so 256 characters are refused and no datagram is made.
  auto too_long = encapsulate(0, Address::domain(std::string(256, 'x'), 53), payload);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::invalid_input);
}

TEST(Socks5Udp, RelayAddressReplacesOnlyAnUnspecifiedBoundIp) {
  namespace ip = asio::ip;
  const auto server = ip::make_address("203.0.113.5");
  struct Case {
    const char* name;
    Address bound;
    std::optional<ip::address> server_ip;
    Address expected;
  };
  // Only the IP is replaced; the port is the server's in every case. The family may change with
  // it: "::" becomes an IPv4 address when the server was reached over IPv4. Without a known server
  // IP the unspecified address stays.
  const Case cases[] = {
      {"0.0.0.0 to server", Address(ip::make_address("0.0.0.0"), 40000), server,
       Address(server, 40000)},
      {"specified kept", Address(ip::make_address("198.51.100.7"), 40000), server,
       Address(ip::make_address("198.51.100.7"), 40000)},
      {":: to an IPv4 server", Address(ip::make_address("::"), 7), server, Address(server, 7)},
      {"0.0.0.0 to an IPv6 server", Address(ip::make_address("0.0.0.0"), 7),
       ip::make_address("2001:db8::1"), Address(ip::make_address("2001:db8::1"), 7)},
      {"no server ip", Address(ip::make_address("0.0.0.0"), 7), std::nullopt,
       Address(ip::make_address("0.0.0.0"), 7)},
      {"domain kept", Address::domain("relay.example", 9), server,
       Address::domain("relay.example", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_addr(c.bound, c.server_ip), c.expected);
  }
}

TEST(Socks5Udp, ReadsReceivedHeaders) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Address> source;  // nullopt: the read fails with `text`
    std::string text;
    std::size_t payload_at;
  };
  // Both successful layouts put the payload at 10: 3 + 1 + 4 + 2 for IPv4, and 3 + 1 + 1 + 3 + 2
  // for the name "a.b". The first three bytes are not checked, so 0xff there and fragment number 1
  // are accepted. The short case has 2 of the 6 bytes that type 1 calls for.
  const Case cases[] = {
      {"ipv4", {0, 0, 0, 1, 1, 2, 3, 4, 0, 53, 'x', 'y'},
       Address(SocketAddr::v4({1, 2, 3, 4}, 53)), "", 10},
      {"frag 1 delivered whole", {0, 0, 1, 1, 1, 2, 3, 4, 0, 53, 'x'},
       Address(SocketAddr::v4({1, 2, 3, 4}, 53)), "", 10},
      {"domain", cat({{0xff, 0xff, 0, 3, 3}, text("a.b"), {0, 80}, text("z")}),
       Address::domain("a.b", 80), "", 10},
      {"unknown type", {0, 0, 0, 2, 1, 2, 3, 4, 0, 53}, std::nullopt, "address typr not support",
       0},
      {"name not utf-8", {0, 0, 0, 3, 1, 0xff, 0, 80}, std::nullopt, "address read error", 0},
      {"short", {0, 0, 0, 1, 1, 2}, std::nullopt, "failed to fill whole buffer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cursor(c.datagram);
    auto r = UdpAssociateHeader::read_from(cursor);
    if (c.source) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.source);
      // The cursor must stop at the first payload byte, because recv() takes the header length
      // from this position.
      EXPECT_EQ(cursor.position(), c.payload_at);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

}  // namespace
}  // namespace zorvik::socks5
