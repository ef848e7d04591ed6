/*
 * Runs the client stream against a small in-process server over a pair of connected pipes and
 * checks both directions, end of stream, tampering and refused input. The server part decodes the
 * request with its own cipher object and builds replies byte by byte, so a wire mistake in the
 * client cannot cancel itself out. Each connection follows one order: the client writes, the
 * server reads the request and keeps the client's salt, then it builds a response, and only then
 * further chunks. Tests run as coroutines on a private io_context with a time limit.
 */
#include "outbound/shadowsocks/tcp_stream.hpp"

#include "common/crypto/base64.hpp"
#include "common/io/pipe_stream.hpp"
#include "outbound/shadowsocks/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

namespace zorvik::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using test_peer::append_u16;
using test_peer::append_u64;
using test_peer::PeerCipher;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Turns an operation's error code into a returned value instead of an exception. Under && this
// also means that an error on one side does not cancel the other side, since only a thrown
// exception does that.
constexpr auto tuple = asio::as_tuple(use_awaitable);

// Spawns the body, drives the context until it has no more work or 20 seconds pass, and rethrows
// what escaped the coroutine so that the test fails with it. The done flag tells a finished body
// from one still suspended when run_for returned.
template <class F>
void run_coro(asio::io_context& ioc, F&& body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::forward<F>(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run_for(20s);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const asio::multiple_exceptions& m) {
      // When both sides of an && throw, Asio wraps the two in multiple_exceptions; unwrapping the
      // first one shows the real cause in the test output.
      std::rethrow_exception(m.first_exception());
    }
  }
}

// Repeatable test data with a period of 251 bytes, which does not line up with power-of-two sizes,
// so shifted or swapped blocks show up in comparisons. The seed moves the start: seed 1 gives 7,
// 138, 18 (269 % 251) and so on.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) % 251);
  return b;
}

// Returns exactly n bytes or throws; an end of stream before that arrives as an exception from
// async_read.
awaitable<Bytes> read_n(AnyStream& s, std::size_t n) {
  Bytes b(n);
  co_await asio::async_read(s, asio::buffer(b), use_awaitable);
  co_return b;
}

// For 2022 methods the password must be a base64 key of exactly key_len bytes, while the older
// methods take free text. Seed 99 for the main key and seeds 1, 2 and up for the identity keys
// keep all keys of one codec different, so a mix-up between them is detected.
ShadowsocksCodec make_codec(const char* method, std::size_t identity_count = 0) {
  const auto m = *parse_method(method);
  std::string password;
  if (is_2022(m)) {
    password = crypto::base64_encode(pattern(key_len(m), 99));
  } else {
    password = "stream-test-password";
  }
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < identity_count; ++i) {
    ids.push_back(crypto::base64_encode(pattern(key_len(m), static_cast<unsigned>(i + 1))));
  }
  return ShadowsocksCodec::create(Address::domain("ss.example", 8388), method, password, ids)
      .value();
}

// An IPv4 target takes 7 bytes in the request: 1 for the type, 4 for the address and 2 for the
// port. The size checks in the round trip test depend on this.
const Address kTarget = Address(SocketAddr::v4({10, 1, 2, 3}, 443));

// Deviations from a correct 2022 response, for Server::response; the defaults describe a valid
// one. The AEAD methods have no response header, so these fields do nothing there.
struct Reply {
  std::int64_t clock_offset = 0;
  std::uint8_t type = 1;
  bool wrong_salt = false;
};

// The server side of one connection, from the wire description.
struct Server {
  Server(ShadowsocksCodec c, AnyStream s) : codec(std::move(c)), stream(std::move(s)) {}

  ShadowsocksCodec codec;
  AnyStream stream;
  // Both stay empty until their salt is known: rx is made from the client's salt in read_request,
  // tx from the server's own salt in response. Opening or sealing before that would dereference an
  // empty optional.
  std::optional<PeerCipher> rx, tx;
  Bytes client_salt;
  Address target;
  std::size_t padding = 0;

  bool v2022() const { return is_2022(codec.method); }
  bool chacha() const { return codec.method == ShadowsocksMethod::blake3_chacha20_poly1305; }
  // Length of the key, used for the salt as well, since both have the same size in these methods:
  // 16 for aes-128, 32 for aes-256.
  std::size_t j() const { return key_len(codec.method); }

  // Here n is the plaintext length; the wire holds 16 more bytes for the tag. A 2-byte length
  // field therefore takes 18 bytes.
  awaitable<Bytes> open_n(std::size_t n) {
    auto plain = rx->open(co_await read_n(stream, n + 16));
    if (!plain) throw std::runtime_error("server: chunk does not open");
    co_return *plain;
  }

  // Reads everything up to and including the first payload chunk; returns the first data.
  awaitable<Bytes> read_request() {
    client_salt = co_await read_n(stream, j());
    rx.emplace(v2022(), codec.key, client_salt, chacha());
    if (!v2022()) {
      const Bytes len = co_await open_n(2);
      Bytes body = co_await open_n(test_peer::be16(len, 0));
      ByteCursor cur(body);
      target = Address::read_cursor(cur).value();
      // The first AEAD payload starts with the target address, and whatever follows the cursor is
      // already caller data.
      co_return Bytes(body.begin() + static_cast<std::ptrdiff_t>(cur.position()), body.end());
    }
    const auto& ids = *codec.identity_keys;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Bytes eih = co_await read_n(stream, 16);
      // Each identity header is made with one key and names the next in the chain, the last naming
      // the main key. With two identity keys, header 0 is checked with ids[0] and ids[1], header 1
      // with ids[1] and codec.key.
      const Bytes& next = i + 1 < ids.size() ? ids[i + 1] : codec.key;
      if (!test_peer::identity_header_ok(eih.data(), ids[i], next, client_salt, j()))
        throw std::runtime_error("server: bad identity header");
    }
    // The fixed part is 1 byte of type, 8 of timestamp and 2 for the length of the variable part,
    // which is why that length is read at offset 9.
    const Bytes fixed = co_await open_n(11);
    if (fixed[0] != 0) throw std::runtime_error("server: request stream type");
    const auto ts = static_cast<std::int64_t>(test_peer::be64(fixed, 1));
    // Client and server share one clock here, so 2 seconds only allow for the time between sending
    // and checking.
    if (std::abs(ts - static_cast<std::int64_t>(test_peer::now_secs())) > 2)
      throw std::runtime_error("server: request timestamp");
    // Order within the variable part: address, padding length, padding, then the first caller data
    // up to the end.
    Bytes var = co_await open_n(test_peer::be16(fixed, 9));
    ByteCursor cur(var);
    target = Address::read_cursor(cur).value();
    padding = cur.read_u16_be().value();
    auto pad = cur.take(padding).value();
    for (auto b : pad) {
      if (b != 0) throw std::runtime_error("server: padding not zero");
    }
    co_return Bytes(cur.rest().begin(), cur.rest().end());
  }

  awaitable<Bytes> read_chunk() {
    const Bytes len = co_await open_n(2);
    co_return co_await open_n(test_peer::be16(len, 0));
  }

  // The server's first bytes: salt (AEAD) or salt and response header (2022) followed by the
  // first data chunk.
  Bytes response(const Bytes& data, Reply r = {}) {
    const Bytes salt = test_peer::random_salt(j());
    tx.emplace(v2022(), codec.key, salt, chacha());
    Bytes out = salt;
    if (v2022()) {
      Bytes h = {r.type};
      // A negative offset wraps to a huge unsigned value, and the unsigned addition wraps back:
      // -31 yields now - 31.
      append_u64(h, test_peer::now_secs() + static_cast<std::uint64_t>(r.clock_offset));
      Bytes req = client_salt;
      if (r.wrong_salt) req[0] ^= 0x80;
      h.insert(h.end(), req.begin(), req.end());
      // The header itself carries the length of the first data chunk, so that chunk follows
      // without a length chunk of its own. Later data goes through chunk().
      append_u16(h, static_cast<std::uint16_t>(data.size()));
      append(out, tx->seal(h));
      append(out, tx->seal(data));
    } else {
      append(out, chunk(data));
    }
    return out;
  }

  // Seals length and data separately, in the order the receiver opens them. Needs tx, and the size
  // must fit in 16 bits; 100 bytes of data become 18 + 116 bytes on the wire.
  Bytes chunk(const Bytes& data) {
    Bytes len;
    append_u16(len, static_cast<std::uint16_t>(data.size()));
    Bytes out = tx->seal(len);
    append(out, tx->seal(data));
    return out;
  }

  static void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }
};

struct Pair {
  AnyStream client;
  Server server;
};

// Joins a client layer and a Server holding the same codec through one pipe. The options set the
// pipe's capacity and how much a single transfer may move.
Pair make_pair(asio::io_context& ioc, const ShadowsocksCodec& codec, PipeOptions opts = {}) {
  auto [a, b] = make_pipe_pair(ioc.get_executor(), opts);
  auto client = ShadowsocksProxyStream::from_stream(std::move(a), codec, kTarget);
  return Pair{std::move(client.value()), Server{codec, std::move(b)}};
}

// Prefers the stream's stored failure, whose text has the actual values filled in, and falls back
// to the plain text of the code.
std::string error_text(const AnyStream& s, error_code ec) {
  auto e = ShadowsocksProxyStream::last_error(s);
  return e ? e->to_string() : Error::from_code(ec).to_string();
}

TEST(ShadowsocksStream, RoundTripPerMethodWithIdentityKeysAndLargeWrites) {
  struct Case {
    const char* method;
    std::size_t ids;
  };
  const Case cases[] = {{"aes-128-gcm", 0},
                        {"aes-256-gcm", 0},
                        {"2022-blake3-aes-128-gcm", 0},
                        {"2022-blake3-aes-128-gcm", 1},
                        {"2022-blake3-aes-256-gcm", 2},
                        {"2022-blake3-chacha20-poly1305", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " ids " + std::to_string(c.ids));
    asio::io_context ioc;
    const auto codec = make_codec(c.method, c.ids);
    // Short transfers: every piece crosses several reads and writes.
    auto q = make_pair(ioc, codec, PipeOptions{.capacity = 4096, .max_transfer = 1000});
    const bool v2022 = is_2022(codec.method);
    const std::size_t max = v2022 ? 0xFFFF : 0x3FFF;
    const Bytes up = pattern(70'000, 1);
    const Bytes down = pattern(50'000, 2);
    run_coro(ioc, [&]() -> awaitable<void> {
      const std::size_t first_room = max - 7;  // IPv4 target: 7 address bytes
      // Writing and reading must run together: a full chunk is far larger than the 4096-byte pipe,
      // so a write awaited alone would never finish.
      auto [ec1, n1, first] = co_await (
          q.client.async_write_some(asio::buffer(up), tuple) && q.server.read_request());
      EXPECT_FALSE(ec1);
      // The address uses up part of the first chunk: 16383 - 7 = 16376 bytes for AEAD, 65535 - 7 -
      // 2 = 65526 for 2022.
      EXPECT_EQ(n1, v2022 ? first_room - 2 : first_room);  // 2022: padding length field
      EXPECT_EQ(q.server.target, kTarget);
      EXPECT_EQ(q.server.padding, 0u);
      EXPECT_EQ(first, Bytes(up.begin(), up.begin() + static_cast<std::ptrdiff_t>(n1)));
      // A later write frames at most one chunk.
      auto [ec2, n2, second] = co_await (
          q.client.async_write_some(asio::buffer(up.data() + n1, up.size() - n1), tuple) &&
          q.server.read_chunk());
      EXPECT_FALSE(ec2);
      // For 2022 the remaining 70000 - 65526 = 4474 bytes fit in one chunk; for AEAD 53624 remain
      // and the write stops at 16383.
      EXPECT_EQ(n2, std::min(max, up.size() - n1));
      EXPECT_EQ(second.size(), n2);
      EXPECT_TRUE(std::equal(second.begin(), second.end(), up.begin() + static_cast<std::ptrdiff_t>(n1)));

      // Server to client: first chunk with the header, then more chunks.
      Bytes reply = q.server.response(Bytes(down.begin(), down.begin() + 10'000));
      Server::append(reply, q.server.chunk(Bytes()));  // an empty chunk in the middle
      for (std::size_t at = 10'000; at < down.size(); at += 10'000) {
        const auto from = down.begin() + static_cast<std::ptrdiff_t>(at);
        Server::append(reply, q.server.chunk(Bytes(from, from + 10'000)));
      }
      Bytes got(down.size());
      co_await (asio::async_write(q.server.stream, asio::buffer(reply), use_awaitable) &&
                asio::async_read(q.client, asio::buffer(got), use_awaitable));
      EXPECT_EQ(got, down);

      // Clean end of stream between chunks.
      co_await q.server.stream.async_shutdown(use_awaitable);
      char b;
      auto [ec3, n3] = co_await q.client.async_read_some(asio::buffer(&b, 1), tuple);
      EXPECT_EQ(ec3, asio::error::eof);
      EXPECT_EQ(n3, 0u);
    });
  }
}

TEST(ShadowsocksStream, NothingIsSentBeforeTheFirstWrite) {
  asio::io_context ioc;
  auto p = make_pair(ioc, make_codec("2022-blake3-aes-128-gcm"));
  bool server_got = false;
  bool client_got = false;
  char a = 0, b = 0;
  p.server.stream.async_read_some(asio::buffer(&a, 1),
                                  [&](error_code ec, std::size_t) { server_got = !ec; });
  // This flag is set on any completion, while server_got is set on success only. That is why
  // closing the client turns this one true and leaves the other false.
  p.client.async_read_some(asio::buffer(&b, 1), [&](error_code, std::size_t) { client_got = true; });
  // Polling runs ready handlers without blocking, giving an unwanted early send many chances to
  // reach the server.
  for (int i = 0; i < 100; ++i) ioc.poll();
  EXPECT_FALSE(server_got);
  EXPECT_FALSE(client_got);
  // Closing the client aborts its read and ends the server's.
  p.client.close();
  // A context that ran out of work while polling is stopped, and run_for would return at once
  // without this.
  ioc.restart();
  ioc.run_for(5s);
  EXPECT_TRUE(client_got);
  EXPECT_FALSE(server_got);
}

TEST(ShadowsocksStream, EmptyWritesSendHeaderThenEmptyChunks) {
  for (const char* method : {"aes-256-gcm", "2022-blake3-aes-256-gcm"}) {
    SCOPED_TRACE(method);
    asio::io_context ioc;
    auto p = make_pair(ioc, make_codec(method, is_2022(*parse_method(method)) ? 1 : 0));
    run_coro(ioc, [&]() -> awaitable<void> {
      auto [ec, n] = co_await p.client.async_write_some(asio::const_buffer(), tuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, 0u);
      Bytes first = co_await p.server.read_request();
      EXPECT_TRUE(first.empty());
      EXPECT_EQ(p.server.target, kTarget);
      // An empty first write may be padded, up to 900 bytes; for the AEAD method the field simply
      // keeps its initial 0.
      EXPECT_LE(p.server.padding, 900u);
      auto [ec2, n2] = co_await p.client.async_write_some(asio::const_buffer(), tuple);
      EXPECT_FALSE(ec2);
      EXPECT_EQ(n2, 0u);
      Bytes empty = co_await p.server.read_chunk();
      EXPECT_TRUE(empty.empty());
    });
  }
}

TEST(ShadowsocksStream, ResponseChecks2022) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t first_len;
    std::function<void(Bytes&)> tamper;
    PipeOptions pipe;
    const char* error;  // nullptr: the data arrives
  };
  const std::uint64_t now = test_peer::now_secs();
  (void)now;
  // The limit is inclusive: a difference of 30 seconds passes, 31 fails. With a 32-byte salt the
  // sealed header is 1 + 8 + 32 + 2 + 16 = 59 bytes at offsets 32 to 90, so byte 40 damages the
  // header, and the last byte damages the data that starts at 91.
  const Case cases[] = {
      {"clock 30 s ahead", {.clock_offset = 30}, 5, nullptr, {}, nullptr},
      {"clock 30 s behind", {.clock_offset = -30}, 5, nullptr, {}, nullptr},
      {"clock 31 s behind", {.clock_offset = -31}, 5, nullptr, {}, " = -31"},
      {"clock 31 s ahead", {.clock_offset = 31}, 5, nullptr, {}, " = 31"},
      {"stream type 0", {.type = 0}, 5, nullptr, {}, "invalid stream type, expecting 0x1, but found 0x0"},
      {"other request salt", {.wrong_salt = true}, 5, nullptr, {},
       "received TCP response header with unmatched salt"},
      {"empty first chunk", {}, 0, nullptr, {}, nullptr},
      {"header in 7-byte pieces", {}, 5, nullptr, {.capacity = 256, .max_transfer = 7}, nullptr},
      {"tampered header", {}, 5, [](Bytes& b) { b[40] ^= 1; }, {}, "decrypt header chunk failed"},
      {"tampered data", {}, 5, [](Bytes& b) { b[b.size() - 1] ^= 1; }, {}, "decrypt data failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto p = make_pair(ioc, make_codec("2022-blake3-aes-256-gcm"), c.pipe);
    run_coro(ioc, [&]() -> awaitable<void> {
      // This write completes before the server reads, so the request must fit in the pipe: 32 salt
      // + 27 fixed + 26 variable = 85 bytes, below even the 256 of the smallest case.
      co_await asio::async_write(p.client, asio::buffer("x", 1), use_awaitable);
      co_await p.server.read_request();
      Bytes reply = p.server.response(pattern(c.first_len, 3), c.reply);
      if (c.tamper) c.tamper(reply);
      // With an empty first chunk the expected 5 bytes come from a second one, so the client has
      // to go past the empty chunk to deliver them.
      if (c.first_len == 0) Server::append(reply, p.server.chunk(pattern(5, 3)));
      Bytes got(5);
      // Asio's && splices the left tuple into the result but keeps the right one nested, so result
      // is itself a pair of code and count.
      auto [wec, wn, result] =
          co_await (asio::async_write(p.server.stream, asio::buffer(reply), tuple) &&
                    asio::async_read(p.client, asio::buffer(got), tuple));
      (void)wec;
      (void)wn;
      auto [ec, n] = result;
      if (c.error) {
        EXPECT_TRUE(ec);
        EXPECT_EQ(n, 0u) << "no data before the checks";
        EXPECT_NE(error_text(p.client, ec).find(c.error), std::string::npos)
            << error_text(p.client, ec);
        EXPECT_EQ(Error::from_code(ec).kind(), ErrorKind::other);
        // The stream stays failed.
        auto [ec2, n2] = co_await p.client.async_read_some(asio::buffer(got), tuple);
        EXPECT_EQ(ec2, ec);
      } else {
        EXPECT_FALSE(ec) << error_text(p.client, ec);
        EXPECT_EQ(got, pattern(5, 3));
      }
    });
  }
}

TEST(ShadowsocksStream, ResponseEndsAndChunkFaultsAead) {
  struct Case {
    const char* name;
    // Bytes of the server's reply to send before closing (from the full reply).
    std::function<Bytes(Server&)> reply;
    std::optional<ErrorKind> kind;  // nothing: clean end of stream
    const char* text;
  };
  // The full reply is 166 bytes: salt at 0 to 31, sealed length at 32 to 49, sealed data at 50 to
  // 165. Cutting at 10, 40 or 80 thus ends inside the salt, length or data, while cutting at 32
  // falls on a chunk boundary and counts as a clean end. Bytes 33 and 60 lie in the length and the
  // data.
  auto full = [](Server& s) { return s.response(pattern(100, 4)); };
  const Case cases[] = {
      {"close before any byte", [](Server&) { return Bytes(); }, ErrorKind::unexpected_eof,
       "unexpected end of file"},
      {"close in the salt", [&](Server& s) { auto b = full(s); b.resize(10); return b; },
       ErrorKind::unexpected_eof, "unexpected end of file"},
      {"close right after the salt", [&](Server& s) { auto b = full(s); b.resize(32); return b; },
       std::nullopt, ""},
      {"close in a length chunk", [&](Server& s) { auto b = full(s); b.resize(40); return b; },
       ErrorKind::unexpected_eof, "unexpected end of file"},
      {"close in a data chunk", [&](Server& s) { auto b = full(s); b.resize(80); return b; },
       ErrorKind::unexpected_eof, "unexpected end of file"},
      {"length above 0x3FFF",
       [](Server& s) {
         // Built by hand to send a length of 0x4000, one above the limit, with no data after it.
         // The expected kind is other and not unexpected_eof, so the client must refuse the length
         // before it tries to read the data.
         Bytes out = test_peer::random_salt(32);
         s.tx.emplace(false, s.codec.key, out);
         Server::append(out, s.tx->seal(Bytes{0x40, 0x00}));
         return out;
       },
       ErrorKind::other, "buffer size too large (0x4000), AEAD encryption protocol requires"},
      {"tampered length", [&](Server& s) { auto b = full(s); b[33] ^= 1; return b; },
       ErrorKind::other, "decrypt length failed"},
      {"tampered data", [&](Server& s) { auto b = full(s); b[60] ^= 1; return b; },
       ErrorKind::other, "decrypt data failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto p = make_pair(ioc, make_codec("aes-256-gcm"));
    run_coro(ioc, [&]() -> awaitable<void> {
      co_await asio::async_write(p.client, asio::buffer("x", 1), use_awaitable);
      co_await p.server.read_request();
      const Bytes reply = c.reply(p.server);
      co_await asio::async_write(p.server.stream, asio::buffer(reply), use_awaitable);
      co_await p.server.stream.async_shutdown(use_awaitable);
      Bytes got(200);
      auto [ec, n] = co_await p.client.async_read_some(asio::buffer(got), tuple);
      EXPECT_EQ(n, 0u);
      if (!c.kind) {
        EXPECT_EQ(ec, asio::error::eof);
      } else {
        // A missing stored error becomes a default Error, so the checks below report a mismatch
        // instead of dereferencing an empty optional.
        const Error e = ShadowsocksProxyStream::last_error(p.client).value_or(Error());
        EXPECT_EQ(e.kind(), *c.kind);
        EXPECT_EQ(Error::from_code(ec).kind(), *c.kind);
        EXPECT_NE(e.to_string().find(c.text), std::string::npos) << e.to_string();
      }
    });
  }
}

TEST(ShadowsocksStream, TargetNameTooLongIsRefusedBeforeSending) {
  asio::io_context ioc;
  auto [a, b] = make_pipe_pair(ioc.get_executor());
  // The result is a failed Result, not a stream, so the refusal comes before any write could
  // happen.
  auto r = ShadowsocksProxyStream::from_stream(std::move(a), make_codec("aes-128-gcm"),
                                               Address::domain(std::string(256, 'a'), 80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  // 255 bytes is the longest name the address form carries.
  auto [c, d] = make_pipe_pair(ioc.get_executor());
  EXPECT_TRUE(ShadowsocksProxyStream::from_stream(std::move(c), make_codec("aes-128-gcm"),
                                                  Address::domain(std::string(255, 'a'), 80)));
}

TEST(ShadowsocksStream, InnerWriteErrorFailsTheStream) {
  asio::io_context ioc;
  auto p = make_pair(ioc, make_codec("2022-blake3-aes-128-gcm"));
  p.server.stream.close();  // the client's writes now see a broken pipe
  run_coro(ioc, [&]() -> awaitable<void> {
    auto [ec, n] = co_await p.client.async_write_some(asio::buffer("abc", 3), tuple);
    EXPECT_EQ(ec, asio::error::broken_pipe);
    EXPECT_EQ(n, 0u);
    // The second write must report the same code as the first: a failure of the stream beneath
    // stays with the layer.
    auto [ec2, n2] = co_await p.client.async_write_some(asio::buffer("abc", 3), tuple);
    EXPECT_EQ(ec2, asio::error::broken_pipe);
    (void)n2;
  });
}

}  // namespace
}  // namespace zorvik::shadowsocks
