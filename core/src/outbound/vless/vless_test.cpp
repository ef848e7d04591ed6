// The VLESS header codec and stream over an in-memory pipe whose far end is a
// scripted server.
#include "outbound/vless/vless.hpp"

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

namespace zorvik::vless {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using asio::as_tuple;
using asio::use_awaitable;

// Sixteen different byte values, so a swapped, shifted or repeated byte cannot pass the
// comparisons.
constexpr Uuid kId = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                      0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(VlessUuid, ParsesAnyDashPlacementAndRefusesBadText) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses to kId
  };
  // The length is counted in bytes after the dashes are dropped. The last case has 30 digits plus
  // a two-byte UTF-8 character, which makes 32, so it passes the length check and fails as a pair.
  // Likewise 'g' is reported together with its partner as '2g'.
  const Case cases[] = {
      {"12345678-9abc-def0-0fed-cba987654321", ""},
      {"123456789ABCDEF00FEDCBA987654321", ""},
      {"-1-2345678-9abc-def00fedcba98765432-1-", ""},
      {"12345678-9abc-def0-0fed-cba98765432", "expected 32 hex chars, got 31"},
      {"12345678-9abc-def0-0fed-cba9876543210", "expected 32 hex chars, got 33"},
      {"", "expected 32 hex chars, got 0"},
      {"12345678-9abc-def0-0fed-cba98765432g", "invalid hex '2g': invalid digit found in string"},
      {"zz345678-9abc-def0-0fed-cba987654321", "invalid hex 'zz': invalid digit found in string"},
      {"12345678-9abc-def0-0fed-cba9876543\xc3\xa9", "invalid hex '\xc3\xa9': invalid digit found "
                                                     "in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_uuid(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, kId);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::other);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // A pair may be a sign and one digit, as the base-16 number reader takes it.
  auto plus = parse_uuid("+f345678-9abc-def0-0fed-cba987654321");
  // The sign counts as one of the 32 characters, and the pair "+f" reads as 15.
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ((*plus)[0], 0x0f);
}

TEST(VlessHeader, EncodesEachAddressForm) {
  struct Case {
    const char* name;
    Address target;
    std::size_t size;
    Bytes tail;  // from the port on
  };
  // The part up to and including the address type is 22 bytes (1 + 16 + 1 + 1 + 2 + 1). IPv4 adds
  // 4 for 26, IPv6 adds 16 for 38, and the domain adds a length byte and 11 letters for 34. The
  // tails show the big-endian port: 8080 is 0x1f90 and 443 is 0x01bb.
  const Case cases[] = {
      {"ipv4", Address(SocketAddr::v4({10, 1, 2, 3}, 8080)), 26, {0x1f, 0x90, 1, 10, 1, 2, 3}},
      {"ipv6", Address(SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 443)),
       38, {0x01, 0xbb, 3, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {"domain of 11", Address::domain("example.com", 80), 34,
       {0, 80, 2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = build_request_header(kId, c.target, {});
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->size(), c.size);
    EXPECT_EQ((*h)[0], 0);
    EXPECT_EQ(Bytes(h->begin() + 1, h->begin() + 17), Bytes(kId.begin(), kId.end()));
    EXPECT_EQ((*h)[17], 0);
    EXPECT_EQ((*h)[18], 1);
    EXPECT_EQ(Bytes(h->begin() + 19, h->end()), c.tail);
  }
  // Addons sit between their length and the command.
  const Bytes addons = {7, 8, 9};
  auto with = build_request_header(kId, Address(SocketAddr::v4({1, 2, 3, 4}, 1)), addons);
  ASSERT_TRUE(with.has_value());
  // With three addon bytes the length is at 17, the addons at 18 to 20, and the command moves from
  // 18 to 21. The extra parentheses keep the macro from splitting its argument at the commas
  // inside the braces.
  EXPECT_EQ(Bytes(with->begin() + 17, with->begin() + 22), (Bytes{3, 7, 8, 9, 1}));

  // The longest name that fits, and one byte more.
  EXPECT_EQ(build_request_header(kId, Address::domain(std::string(255, 'a'), 1), {})->size(),
            23u + 255);
  // 255 is the largest value of the length byte, giving 22 + 1 + 255 = 278 bytes above. A length
  // of 256 would wrap to 0 in that byte, so it has to be an error.
  auto too_long = build_request_header(kId, Address::domain(std::string(256, 'a'), 1), {});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::invalid_input);
  EXPECT_NE(too_long.error().to_string().find("256"), std::string::npos);
  // An empty inner stream will do, because the refusal comes from building the header, before any
  // I/O.
  EXPECT_FALSE(VlessProxyStream::create(AnyStream(), kId, Address::domain(std::string(300, 'a'), 1),
                                        SocketAddr(), true)
                   .has_value());
}

// An in-memory connection with its own io_context. Tests move `client` into the VLESS stream and
// play the server by hand on `server`; run() drives one coroutine at a time to its end.
struct Pipe {
  // Declared first so that it is destroyed last, after the two streams that use its executor.
  asio::io_context io;
  AnyStream client;
  AnyStream server;
  explicit Pipe(PipeOptions options = {}) {
    auto [c, s] = make_pipe_pair(io.get_executor(), options);
    client = std::move(c);
    server = std::move(s);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = testing::run_step(io, std::move(op), std::chrono::seconds(10));
    // A step that does not finish in ten seconds yields a default-built T instead of hanging the
    // test, so T must be default constructible.
    if (!out) return T();
    return std::move(*out);
  }
};

// Waits for exactly `n` bytes. If the stream ends sooner, the result is an error and the bytes
// read so far are dropped.
asio::awaitable<Result<Bytes>> read_n(AnyStream& s, std::size_t n) {
  Bytes b(n);
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), as_tuple(use_awaitable));
  if (ec) co_return to_error(ec);
  co_return b;
}

// Makes a single write, so the count may be less than data.size(). `data` is taken by value to
// keep the buffer alive in the coroutine frame until the write completes.
asio::awaitable<Result<std::size_t>> write_some(AnyStream& s, Bytes data) {
  auto [ec, n] = co_await s.async_write_some(asio::buffer(data), as_tuple(use_awaitable));
  if (ec) co_return to_error(ec);
  co_return n;
}

TEST(VlessStream, SendsTheHeaderOnceBeforeThePayload) {
  const Address target = Address::domain("example.com", 80);
  // The expected bytes come from the encoder itself, whose layout the VlessHeader test checks;
  // this test is about order and about sending the header once. It is 34 bytes long, so transfers
  // of at most 3 bytes need at least 12 of them.
  const Bytes header = *build_request_header(kId, target, {});
  // One byte per transfer makes the header go out in many pieces.
  for (std::size_t max_transfer : {std::size_t(1), std::size_t(3), std::size_t(65536)}) {
    SCOPED_TRACE(max_transfer);
    Pipe p({.max_transfer = max_transfer});
    auto s = VlessProxyStream::create(std::move(p.client), kId, target, SocketAddr(), true);
    ASSERT_TRUE(s.has_value());
    auto n = p.run(write_some(*s, text("hi")));
    ASSERT_TRUE(n.has_value()) << n.error();
    // The count covers payload alone, without the header, so it is 1 or 2 here depending on the
    // transfer limit.
    EXPECT_GE(*n, 1u);
    // A second write would reveal a header that is sent again.
    auto n2 = p.run(write_some(*s, text("!")));
    ASSERT_TRUE(n2.has_value());
    Bytes expected = header;
    expected.insert(expected.end(), {'h', 'i'});
    // Keeps just the part of "hi" that the first write accepted: with a count of 1 the server
    // should see the header, 'h' and '!', 36 bytes; with 2 it should see 37.
    expected.resize(header.size() + *n);
    expected.push_back('!');
    auto got = p.run(read_n(p.server, expected.size()));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, expected);
  }
}

TEST(VlessStream, EmptyWriteFlushesTheHeaderAloneAndShutdownBeforeWritingSendsNothing) {
  const Address target(SocketAddr::v4({1, 2, 3, 4}, 5));
  {
    Pipe p;
    auto s = VlessProxyStream::create(std::move(p.client), kId, target, SocketAddr(), true);
    // No payload bytes, so the result is 0 even though the header itself goes out.
    auto n = p.run(write_some(*s, {}));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    // header_written() is not part of the stream interface, so the test reaches through the
    // AnyStream to the concrete type.
    auto* impl = dynamic_cast<VlessProxyStream*>(s->get());
    ASSERT_NE(impl, nullptr);
    EXPECT_TRUE(impl->header_written());
    auto got = p.run(read_n(p.server, 26));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *build_request_header(kId, target, {}));
  }
  {
    Pipe p;
    auto s = VlessProxyStream::create(std::move(p.client), kId, target, SocketAddr(), true);
    p.run([&]() -> asio::awaitable<Result<void>> {
      auto [ec] = co_await s->async_shutdown(as_tuple(use_awaitable));
      if (ec) co_return to_error(ec);
      co_return Result<void>();
    }());
    // One byte is enough to tell: had the header been sent, this read would return its version
    // byte. An immediate end of stream shows that nothing came before the shutdown.
    auto got = p.run(read_n(p.server, 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::unexpected_eof);
  }
}

TEST(VlessStream, SkipsTheResponseHeader) {
  struct Case {
    const char* name;
    Bytes response;
    std::string payload;  // delivered when `error` is empty
    std::string error;
  };
  // The three failing cases cut the response at each stage of the header: before the version,
  // before the addons length, and inside the addons. The 255 case is the largest count its
  // one-byte length can state.
  const Case cases[] = {
      {"no addons", {0, 0, 'o', 'k'}, "ok", ""},
      {"any version byte", {0xee, 0, 'o', 'k'}, "ok", ""},
      {"three addons", {0, 3, 'a', 'b', 'c', 'o', 'k'}, "ok", ""},
      {"255 addons", [] {
         Bytes b{0, 255};
         // Two header bytes plus 255 addon bytes make 257; the payload follows.
         b.resize(257, 'x');
         b.insert(b.end(), {'o', 'k'});
         return b;
       }(),
       "ok", ""},
      {"nothing", {}, "", "VLESS response truncated"},
      {"version only", {0}, "", "VLESS response truncated"},
      {"one of three addons", {0, 3, 'a'}, "", "VLESS addon truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of one byte at a time and of whole buffers.
    for (std::size_t max_transfer : {std::size_t(1), std::size_t(65536)}) {
      Pipe p({.max_transfer = max_transfer});
      auto s = VlessProxyStream::create(std::move(p.client), kId,
                                        Address(SocketAddr::v4({1, 2, 3, 4}, 5)), SocketAddr(),
                                        true);
      // The server writes its whole response and shuts down before the client reads, so the pipe
      // has to hold the longest case, 259 bytes, with no reader. The client never writes here,
      // which shows that reading does not depend on the request having been sent.
      auto sent = p.run([&]() -> asio::awaitable<Result<std::size_t>> {
        auto [ec, n] = co_await asio::async_write(p.server, asio::buffer(c.response),
                                                  as_tuple(use_awaitable));
        co_await p.server.async_shutdown(as_tuple(use_awaitable));
        if (ec) co_return to_error(ec);
        co_return n;
      }());
      ASSERT_TRUE(sent.has_value());
      auto got = p.run([&]() -> asio::awaitable<Result<std::string>> {
        std::string all;
        // The longest payload needs two reads and one more for the end; the limit turns a stream
        // that never ends into the "no end" failure.
        for (int i = 0; i < 100; ++i) {
          char buf[1];
          auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          // A plain end of stream after the header is the normal finish. An end inside the header
          // arrives as this layer's own code instead, so it falls through to to_error and keeps
          // its text.
          if (ec == asio::error::eof) co_return all;
          if (ec) co_return to_error(ec);
          all.append(buf, n);
        }
        co_return Error(ErrorKind::other, "no end");
      }());
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.payload);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::unexpected_eof);
        EXPECT_EQ(got.error().to_string(), c.error);
      }
    }
  }
}

TEST(VlessStream, AnswersTheConnectionRecords) {
  const Error unsupported(ErrorKind::unsupported, "no local_addr for a pooled sarnix session");
  // The inner stream can be empty because both questions are answered from the stored records,
  // without any I/O.
  auto s = VlessProxyStream::create(AnyStream(), kId, Address(SocketAddr::v4({1, 2, 3, 4}, 5)),
                                    unsupported, false);
  ASSERT_TRUE(s.has_value());
  auto* impl = dynamic_cast<VlessProxyStream*>(s->get());
  ASSERT_NE(impl, nullptr);
  // Asking twice shows that the first answer does not use up the stored error.
  for (int i = 0; i < 2; ++i) {  // every call answers the same
    auto a = impl->local_addr();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(a.error().to_string(), "no local_addr for a pooled sarnix session");
  }
  EXPECT_EQ(*impl->nodelay(), false);
}

}  // namespace
}  // namespace zorvik::vless
