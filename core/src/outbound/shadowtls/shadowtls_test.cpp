// The ShadowTLS pieces on their own: settings, the session-id tag, the
// handshake relay's check and unmasking, and both data streams over an
// in-memory pipe, against a server side computed here with OpenSSL's one-shot
// HMAC over the whole history of each direction.
#include "outbound/shadowtls/handshake.hpp"
#include "outbound/shadowtls/shadowtls.hpp"

#include "common/io/pipe_stream.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <numeric>
#include <string>
#include <vector>

namespace zorvik::shadowtls {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Bytes = std::vector<std::uint8_t>;
using boost::system::error_code;

// Both ends key their HMACs with this one password. The expected tags come from OpenSSL and the
// actual ones from the code under test, so they can agree only if both use the same value.
constexpr const char* kPassword = "shadow-password";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte i is i * 7 + seed modulo 256, so pattern(3, 5) gives 5, 12, 19. As 7 is odd, the values
// repeat only after 256 bytes, and a lost, doubled or shifted byte shows up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// The parts are views, so whatever they point at has to live until the call returns. Temporaries
// written inside the braces do.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// HMAC-SHA1 of the password over `data`, in one go.
std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  // This starts from nothing on each call, so the expected values do not lean on any running state
  // like the one Hmac keeps. The length written to len is not needed, as SHA-1 always gives 20
  // bytes.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// Builds a TLS record: type, two version bytes, then the body length with the high byte first. A
// body of 300 bytes gives the length bytes 1 and 44. The length has 16 bits, so a body must not
// exceed 65535 bytes or the header would no longer match it.
Bytes record(std::uint8_t type, ByteView body, std::uint8_t v1 = 3, std::uint8_t v2 = 3) {
  Bytes r{type, v1, v2, static_cast<std::uint8_t>(body.size() >> 8),
          static_cast<std::uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// One direction of a v3 HMAC chain: every tag covers the start and all data
// and tags before it.
struct Chain {
  Bytes history;
  // True for the data directions, where each tag becomes part of what the next one covers. The
  // chains over the bare server random set it to false: those hash only the data.
  bool feed_tags = true;
  // The tag is taken after the data is added and before the tag itself is, so it covers the data
  // but not itself. Each call moves the chain on even when the result is thrown away, which is how
  // a test steps past a record that it has already built elsewhere.
  std::array<std::uint8_t, 4> next(ByteView data) {
    history.insert(history.end(), data.begin(), data.end());
    const auto v = hmac_sha1(kPassword, history);
    std::array<std::uint8_t, 4> tag{v[0], v[1], v[2], v[3]};
    if (feed_tags) history.insert(history.end(), tag.begin(), tag.end());
    return tag;
  }
  // The body is the four tag bytes and then the data, so a record with no data still has a
  // four-byte body.
  Bytes tagged_record(ByteView data) { return record(23, concat({next(data), data})); }
};

// server_hello() puts these bytes in the random field and the chains start from them, so the
// relay, the streams and the expected tags all share the same starting point.
const Bytes kServerRandom = pattern(32, 0x40);

// The three HMACs differ only in what follows the server random: "C" for records the client
// writes, "S" for data it reads, and nothing for late records of the handshake server. Swapping
// the first two would make every tag fail in both directions.
AnyStream v3_client(AnyStream inner) {
  static constexpr std::uint8_t c[] = {'C'};
  static constexpr std::uint8_t s[] = {'S'};
  return make_v3_stream(std::move(inner), Hmac(kPassword, kServerRandom, c),
                        Hmac(kPassword, kServerRandom, s), Hmac(kPassword, kServerRandom, {}));
}

// Reads until the end of the stream or an error; the data and what ended it.
asio::awaitable<std::pair<Bytes, error_code>> read_all(AnyStream& s, std::size_t chunk = 4096) {
  Bytes all;
  Bytes buf(chunk);
  // The bound lets a stream that keeps returning zero bytes without an error end the test instead
  // of hanging it. In that case the returned error code is empty.
  for (int i = 0; i < 1'000'000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    // The bytes are kept before the error is looked at, so data that arrives together with an
    // error still counts.
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return std::pair{all, ec};
  }
  co_return std::pair{all, error_code{}};
}

// Sends `wire` from the server end and half-closes it.
asio::awaitable<void> serve(AnyStream& server, Bytes wire) {
  // The tests await this before they start to read, so the pipe must have room for the whole of
  // wire. The parameter is taken by value and thus lives in the coroutine frame for as long as the
  // write needs it.
  auto [ec, n] = co_await asio::async_write(server, asio::buffer(wire), as_tuple(use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  // The shutdown is what lets the reader meet an end of stream after the last byte; without it
  // read_all() would wait for more.
  co_await server.async_shutdown(as_tuple(use_awaitable));
}

// ---- settings and the session id ----

TEST(ShadowTlsConf, OnlyExactlyV2SelectsVersion2) {
  // The near misses matter here: another case, a trailing space and an empty string all give
  // version 3, just like a missing mode.
  const std::pair<std::optional<std::string>, Version> cases[] = {
      {"v2", Version::v2}, {"v3", Version::v3}, {"V2", Version::v3},
      {"", Version::v3},   {std::nullopt, Version::v3}, {"v2 ", Version::v3},
  };
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(mode.value_or("<none>"));
    EXPECT_EQ(ShadowTlsConf::create("pw", "a.test", {}, mode).version, want);
  }
}

// The key lengths are 0, 15 and 100 bytes. The last is longer than SHA-1's 64-byte block, a case
// in which HMAC hashes the key first and uses the digest in its place.
TEST(ShadowTlsHmac, MatchesOneShotHmacAndCopiesRunOnTheirOwn) {
  for (const std::string key : {std::string(), std::string(kPassword), std::string(100, 'k')}) {
    SCOPED_TRACE(key.size());
    const Bytes a = bytes_of("first"), b = bytes_of("second"), c = pattern(1000, 3);
    Hmac h(key, a, b);
    EXPECT_EQ(h.value(), hmac_sha1(key, concat({a, b})));
    // The copy is taken between two updates. It must keep the state of a and b only, so the later
    // update of h with c may not reach it.
    Hmac copy = h;
    h.update(c);
    // Taking a value leaves the running state alone.
    EXPECT_EQ(h.value(), hmac_sha1(key, concat({a, b, c})));
    EXPECT_EQ(h.value(), hmac_sha1(key, concat({a, b, c})));
    EXPECT_EQ(copy.value(), hmac_sha1(key, concat({a, b})));
    const auto v = h.value();
    EXPECT_EQ(h.tag(), (std::array<std::uint8_t, 4>{v[0], v[1], v[2], v[3]}));
  }
}

TEST(ShadowTlsSessionId, TagCoversTheHelloWithTheTagBytesZero) {
  Bytes hello = pattern(300, 9);
  // In a ClientHello message without its record header, the session id starts at 4 (message
  // header) + 2 (version) + 32 (random) + 1 (id length) = 39, and its 32 bytes end before 71.
  std::fill(hello.begin() + 39, hello.begin() + 71, 0);
  const Hmac empty(kPassword, {}, {});
  // The random source is passed in, so counting up from 1 makes the id predictable: 28 filled
  // bytes, then a four-byte tag.
  const auto id = generate_session_id(empty, hello, [](std::span<std::uint8_t> out) {
    std::iota(out.begin(), out.end(), std::uint8_t{1});
  });
  for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(id[i], i + 1);
  Bytes signed_hello = hello;
  // The tag covers the hello with the 28 random bytes already in place, while bytes 67 to 70,
  // where the tag itself will go, are still zero. Hashing before this copy would give another tag.
  std::copy(id.begin(), id.begin() + 28, signed_hello.begin() + 39);
  const auto v = hmac_sha1(kPassword, signed_hello);
  EXPECT_EQ(Bytes(id.begin() + 28, id.end()), Bytes(v.begin(), v.begin() + 4));

  // Too short to hold a session id: all zero, no random drawn.
  bool drawn = false;
  // The id needs the hello to reach offset 71, so 70 bytes is the longest hello that is still too
  // short.
  const auto zero = generate_session_id(empty, ByteView(hello).first(70),
                                        [&](std::span<std::uint8_t>) { drawn = true; });
  EXPECT_EQ(zero, (std::array<std::uint8_t, 32>{}));
  EXPECT_FALSE(drawn);
}

// ---- the handshake relay ----

Bytes server_hello(bool tls13) {
  // Message type 2 is ServerHello. The three zeros are its length, filled in at the end once the
  // body is complete, and 3, 3 is the version field.
  Bytes body{2, 0, 0, 0, 3, 3};
  body.insert(body.end(), kServerRandom.begin(), kServerRandom.end());
  body.push_back(0);                     // session id
  body.insert(body.end(), {0x13, 0x01, 0});  // suite, compression
  // Extension 43 is supported_versions, and its value 3, 4 selects TLS 1.3. The other hello
  // carries a different extension instead, so the relay has to look at the type and not just at
  // whether extensions are present.
  Bytes ext = tls13 ? Bytes{0, 43, 0, 2, 3, 4} : Bytes{0xff, 1, 0, 1, 0};
  body.push_back(0);
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The length leaves out the four bytes of the message header. The body has 50 bytes at most
  // here, giving 46, so the lowest of the three length bytes is enough.
  const std::size_t len = body.size() - 4;
  body[3] = static_cast<std::uint8_t>(len);
  return record(22, body);
}

// One relay and one server chain run through the whole test, so the order of the records is part
// of it. process() edits a record in place: when the tag matches, the tag is removed, the rest is
// unmasked and the header length is corrected; otherwise the bytes stay as they were.
// read_authorized() tells how the latest record fared.
TEST(ShadowTlsHandshakeRelay, UnmasksTaggedRecordsAndPassesTheRest) {
  HandshakeRelay relay(kPassword);
  const Bytes early = record(23, pattern(40, 1));
  Bytes r = early;
  relay.process(r);  // before a ServerHello nothing is checked
  EXPECT_EQ(r, early);
  EXPECT_FALSE(relay.read_authorized());

  Bytes hello = server_hello(true);
  relay.process(hello);
  // Fatal on failure, because the masking key and all tags below depend on the relay having taken
  // the random from this hello.
  ASSERT_TRUE(relay.server());
  EXPECT_TRUE(relay.tls13_selected());

  // What the line's server does: mask with the traffic key, tag the masked
  // bytes with the running HMAC over the server random.
  const auto key = kdf(kPassword, kServerRandom);
  // Only the masked bytes go into this chain and the tags do not, unlike the chains of the data
  // stream.
  Chain tags{Bytes(kServerRandom), false};
  auto masked_record = [&](ByteView plain) {
    Bytes masked(plain.begin(), plain.end());
    // The 32-byte key repeats and starts again at its first byte in each record, so bytes 0, 32
    // and 64 of a record are all masked with key[0].
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 32];
    return record(23, concat({tags.next(masked), masked}));
  };
  const Bytes plain = pattern(100, 5);
  r = masked_record(plain);
  relay.process(r);
  // On the wire the body had 104 bytes. The comparison covers the header as well, so the length
  // field must have been rewritten to 100.
  EXPECT_EQ(r, record(23, plain));
  EXPECT_TRUE(relay.read_authorized());

  struct Case {
    const char* name;
    Bytes rec;
    bool authorized;
  };
  const Bytes plain2 = pattern(60, 8);
  Bytes bad = masked_record(plain2);
  // Byte 6 is the second tag byte, after the five-byte header. The masked data stays intact, so
  // the relay and the server still hash the same bytes although the tag is refused.
  bad[6] ^= 1;
  // The record before these was authorized, so the first case also shows the flag going back to
  // false. The four-byte record and the alert must stay out of the running HMAC, or the tagged
  // record after the loop would not match.
  const Case cases[] = {
      // A body of exactly the tag's size is not checked at all.
      {"four bytes", record(23, pattern(4, 2)), false},
      {"wrong tag", bad, false},
      {"alert", record(21, pattern(2, 2)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // process() works in place, so the case's own record is kept for the comparison.
    Bytes copy = c.rec;
    relay.process(copy);
    EXPECT_EQ(copy, c.rec);
    EXPECT_EQ(relay.read_authorized(), c.authorized);
  }
  // The wrong-tag record's bytes stayed in the running HMAC, as the server's.
  const Bytes plain3 = pattern(70, 9);
  r = masked_record(plain3);
  relay.process(r);
  EXPECT_EQ(r, record(23, plain3));
  EXPECT_TRUE(relay.read_authorized());

  // A second ServerHello replaces what the first one said about the version.
  Bytes old = server_hello(false);
  relay.process(old);
  EXPECT_FALSE(relay.tls13_selected());
}

// ---- the v3 data stream ----

TEST(ShadowTlsV3Stream, EachWriteIsOneChainedRecord) {
  asio::io_context io;
  // The pipe takes 1 MiB, more than the largest record of 65540 bytes. Each write can therefore
  // finish before the test begins to read it.
  auto [client_end, server_end] = make_pipe_pair(io.get_executor(), PipeOptions{1 << 20});
  AnyStream client = v3_client(std::move(client_end));
  AnyStream server = std::move(server_end);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    Chain chain{concat({kServerRandom, bytes_of("C")})};
    // A v3 record holds at most 65535 - 4 = 65531 data bytes, so the sizes lie at that limit, one
    // above it and well above it. The empty write still sends a record with a tag, and the final
    // small write shows that the chain is in step after the cut ones.
    for (const std::size_t size : {0, 1, 65531, 65532, 70000, 3}) {
      SCOPED_TRACE(size);
      const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
      auto [ec, n] = co_await client.async_write_some(asio::buffer(data), as_tuple(use_awaitable));
      EXPECT_FALSE(ec) << ec.message();
      const std::size_t carried = std::min<std::size_t>(size, 65531);
      EXPECT_EQ(n, carried);
      // Five header bytes and four tag bytes come before the data.
      Bytes got(9 + carried);
      auto [rec, m] = co_await asio::async_read(server, asio::buffer(got), as_tuple(use_awaitable));
      EXPECT_FALSE(rec);
      // Only the bytes that were carried enter the chain. The rest of a cut write was neither sent
      // nor hashed, and the caller learns that from n.
      const Bytes body(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(carried));
      EXPECT_EQ(got, chain.tagged_record(body));
    }
  });
}

// The server's records in every cut: one byte per read up to many records per
// read. Late handshake records and other content types are dropped; data
// records are checked against the server chain.
TEST(ShadowTlsV3Stream, ReadsRecordsSplitAndJoinedAnywhere) {
  Chain late{Bytes(kServerRandom), false};
  Chain data{concat({kServerRandom, bytes_of("S")})};
  const Bytes d1 = pattern(50, 1), d2 = pattern(1, 2), d3 = pattern(33, 3);
  // The calls in a braced list run from left to right, so the tags are made in wire order, as the
  // chains require. The type 21 and 22 records carry no tag and must not move the data chain. The
  // empty data record delivers nothing, yet its tag counts for d2.
  const Bytes wire = concat({late.tagged_record(pattern(20, 9)), late.tagged_record(pattern(7, 8)),
                             record(21, Bytes{1, 0}), data.tagged_record(d1),
                             record(22, pattern(9, 4)), data.tagged_record({}),
                             data.tagged_record(d2), data.tagged_record(d3)});
  const Bytes want = concat({d1, d2, d3});
  // The small sizes make cuts fall inside and at the ends of the five-byte header and the
  // four-byte tag. The last one is larger than the whole wire.
  for (const std::size_t transfer : {1, 2, 3, 4, 5, 6, 7, 9, 13, 29, 1 << 20}) {
    SCOPED_TRACE(transfer);
    asio::io_context io;
    auto [client_end, server_end] =
        make_pipe_pair(io.get_executor(), PipeOptions{1 << 20, transfer});
    AnyStream client = v3_client(std::move(client_end));
    AnyStream server = std::move(server_end);
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await serve(server, wire);
      // With one-byte transfers the caller's buffer is one byte as well, so the data of a record
      // has to be handed out over many reads.
      auto [got, ec] = co_await read_all(client, transfer == 1 ? 1 : 4096);
      EXPECT_EQ(got, want);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    });
  }
}

TEST(ShadowTlsV3Stream, FailsOnBadRecordsAndEndsInsideRecords) {
  Chain data{concat({kServerRandom, bytes_of("S")})};
  const Bytes good = data.tagged_record(pattern(10, 1));
  // This would be the valid second record of the chain; flipping one bit of its first tag byte is
  // all that is wrong with it.
  Bytes bad_tag = data.tagged_record(pattern(10, 2));
  bad_tag[5] ^= 0x80;
  Chain other{concat({kServerRandom, bytes_of("S")})};
  (void)other.next(pattern(10, 1));
  // The replayed chain has passed the first record, so this body carries the right tag for second
  // place. In the version 3.1 case only the header version can be the reason for the failure.
  const Bytes next_body = concat({other.next(pattern(5, 3)), pattern(5, 3)});
  // Once a record has failed to match the handshake HMAC, one that matches it
  // is no longer a late handshake record.
  Chain late{Bytes(kServerRandom), false};
  const Bytes late1 = late.tagged_record(pattern(8, 4));
  Chain late_after{Bytes(kServerRandom), false};
  (void)late_after.next(pattern(8, 4));
  (void)late_after.next(pattern(10, 1));  // the data record was fed to it
  // The tag agrees with the handshake HMAC at this point, so the record is refused only because
  // the stream has already moved on to data.
  const Bytes late2 = late_after.tagged_record(pattern(6, 6));

  struct Case {
    const char* name;
    Bytes wire;
    std::size_t delivered;
    std::string error;
  };
  // The good record brings 10 bytes, which must reach the reader before any later failure. An end
  // between records is a plain end of file, while one after three header bytes is unexpected. In
  // the last case the only record lacks its final byte, so its tag cannot be checked and nothing
  // is delivered.
  const Case cases[] = {
      {"clean end between records", good, 10, "End of file"},
      {"bad tag", concat({good, bad_tag}), 10, "appdata verify failed"},
      {"version 3.1", concat({good, record(23, next_body, 3, 1)}), 10, "appdata verify failed"},
      {"shorter than a tag", concat({good, record(23, Bytes{1, 2, 3})}), 10,
       "appdata verify failed"},
      {"late record after data", concat({late1, good, late2}), 10, "appdata verify failed"},
      {"end inside a header", concat({good, Bytes{23, 3, 3}}), 10, "unexpected eof"},
      {"end inside a body", Bytes(good.begin(), good.end() - 1), 0, "unexpected eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client_end, server_end] = make_pipe_pair(io.get_executor());
    AnyStream client = v3_client(std::move(client_end));
    AnyStream server = std::move(server_end);
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await serve(server, c.wire);
      auto [got, ec] = co_await read_all(client);
      EXPECT_EQ(got.size(), c.delivered);
      EXPECT_EQ(ec.message(), c.error);
      // A plain end of file belongs to another category and is left out here; only the stream's
      // own errors are read a second time.
      if (ec.category() == stream_error_category()) {
        // The failure stays: the chains are out of step with the server.
        Bytes b(16);
        auto [again, n] = co_await client.async_read_some(asio::buffer(b), as_tuple(use_awaitable));
        EXPECT_EQ(again, ec);
      }
    });
  }
  EXPECT_EQ(to_error(make_error_code(StreamError::appdata_verify_failed)).kind(),
            ErrorKind::invalid_data);
  EXPECT_EQ(to_error(make_error_code(StreamError::unexpected_eof)).kind(),
            ErrorKind::unexpected_eof);
}

// A stream below that takes nothing: the record cannot be written.
class TakesNothing final : public StreamInterface {
 public:
  explicit TakesNothing(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  void async_read_some(const MutableBufferArray&, IoHandler h) override {
    // The handler is posted and not called directly, so it never runs inside the call that started
    // the operation.
    asio::post(ex_, asio::append(std::move(h), error_code(asio::error::eof), std::size_t{0}));
  }
  void async_write_some(const ConstBufferArray&, IoHandler h) override {
    // Success with zero bytes: nothing below reports an error, so the record stream has to make
    // one itself.
    asio::post(ex_, asio::append(std::move(h), error_code{}, std::size_t{0}));
  }
  void async_shutdown(ShutdownHandler h) override {
    asio::post(ex_, asio::append(std::move(h), error_code{}));
  }
  void close() noexcept override {}

 private:
  asio::any_io_executor ex_;
};

TEST(ShadowTlsStreams, AStreamThatTakesNothingFailsTheWrite) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v3");
    asio::io_context io;
    AnyStream below = AnyStream::make_impl<TakesNothing>(io.get_executor());
    // The v2 stream gets no session, so nothing is absorbed, and its first record still carries
    // the eight prefix bytes.
    AnyStream s = v2 ? make_v2_stream(std::move(below), nullptr, {})
                     : v3_client(std::move(below));
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      const Bytes data = pattern(10, 1);
      auto [ec, n] = co_await s.async_write_some(asio::buffer(data), as_tuple(use_awaitable));
      EXPECT_EQ(ec.message(), "failed to write whole data");
      EXPECT_EQ(to_error(ec).kind(), ErrorKind::write_zero);
      // The caller must not be told that bytes of its data were written.
      EXPECT_EQ(n, 0u);
    });
  }
}

// ---- the v2 data stream ----

TEST(ShadowTlsV2Stream, FirstRecordCarriesThePrefix) {
  const std::array<std::uint8_t, 8> prefix{1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::size_t> carried;
  };
  // The prefix takes 8 of the 65535 body bytes, so the first record has room for 65527 and later
  // ones for 65535. Of 70000 bytes, 4473 are left for the second write. An empty first write also
  // uses up the prefix: the five bytes after it travel without one.
  const Case cases[] = {
      {"100 then more", {100, 70000, 0}, {100, 65535, 0}},
      {"70000 first", {70000, 70000 - 65527}, {65527, 70000 - 65527}},
      {"empty first", {0, 5}, {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [client_end, server_end] = make_pipe_pair(io.get_executor(), PipeOptions{1 << 20});
    AnyStream client = make_v2_stream(std::move(client_end), nullptr, prefix);
    AnyStream server = std::move(server_end);
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < c.writes.size(); ++i) {
        const Bytes data = pattern(c.writes[i], static_cast<std::uint8_t>(i));
        auto [ec, n] = co_await client.async_write_some(asio::buffer(data), as_tuple(use_awaitable));
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, c.carried[i]);
        const Bytes body(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.carried[i]));
        Bytes framed = body;
        if (i == 0) framed.insert(framed.begin(), prefix.begin(), prefix.end());
        const Bytes want = record(23, framed);
        Bytes got(want.size());
        auto [rec, m] = co_await asio::async_read(server, asio::buffer(got), as_tuple(use_awaitable));
        EXPECT_FALSE(rec);
        EXPECT_EQ(got, want);
      }
    });
  }
}

TEST(ShadowTlsV2Stream, WithoutASessionEveryRecordBodyIsData) {
  // Types 21 and 22 and even version 1.1 are accepted, as the v2 stream looks at neither when it
  // has no session. The empty record adds nothing and must not be taken for the end.
  const Bytes wire = concat({record(23, pattern(30, 1)), record(21, pattern(2, 2)),
                             record(23, {}), record(22, pattern(5, 3), 1, 1)});
  const Bytes want = concat({pattern(30, 1), pattern(2, 2), pattern(5, 3)});
  // The last header announces nine bytes and only one follows, so the stream ends inside a body.
  const Bytes cut = concat({wire, Bytes{23, 3, 3, 0, 9, 1}});
  for (const std::size_t transfer : {1, 3, 7, 1 << 20}) {
    SCOPED_TRACE(transfer);
    asio::io_context io;
    auto [client_end, server_end] = make_pipe_pair(io.get_executor(), PipeOptions{1 << 20, transfer});
    AnyStream client = make_v2_stream(std::move(client_end), nullptr, {});
    AnyStream server = std::move(server_end);
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await serve(server, cut);
      auto [got, ec] = co_await read_all(client);
      EXPECT_EQ(got, want);
      EXPECT_EQ(ec.message(), "unexpected eof");
    });
  }
}

// A finished OpenSSL client session and the server side that finished it,
// in memory, for the records a v2 session absorbs.
struct SessionPair {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  // OpenSSL clients do not check the server's certificate unless told to, so the handshake
  // completes without the test certificate being made known here.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* server = nullptr;
  SSL* client = nullptr;  // handed to the stream, which frees it

  // The directory must already hold cert.pem and key.pem, which the test creates through
  // make_test_ca() before it builds a pair.
  explicit SessionPair(const testing::TempDir& dir) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(sctx, dir.file("cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(sctx, dir.file("key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    server = SSL_new(sctx);
    client = SSL_new(cctx);
    // SSL_set_bio hands both memory BIOs over to the SSL object, which frees them with itself.
    SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool client_done = false, server_done = false;
    // Neither side can block: with an empty read BIO a handshake step just returns unfinished, and
    // the next round tries again with what the other side wrote. The limit of 20 rounds turns a
    // handshake that never completes into a failed check.
    for (int i = 0; i < 20 && !(client_done && server_done); ++i) {
      client_done = SSL_do_handshake(client) == 1;
      move(client, server);
      server_done = SSL_do_handshake(server) == 1;
      move(server, client);  // the session tickets too: the client reads them later
    }
    EXPECT_TRUE(client_done && server_done);
  }
  // Each SSL object holds its own reference to its context, so releasing the contexts here does
  // not pull them away from the client.
  ~SessionPair() {
    SSL_free(server);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
  }
  static void move(SSL* from, SSL* to) {
    const Bytes b = take(from);
    if (!b.empty()) BIO_write(SSL_get_rbio(to), b.data(), static_cast<int>(b.size()));
  }
  // Reading empties the write BIO, so each call returns only what was produced since the last one.
  // That is how the test separates the late data from the close_notify.
  static Bytes take(SSL* from) {
    BIO* w = SSL_get_wbio(from);
    Bytes b(BIO_ctrl_pending(w));
    if (!b.empty()) BIO_read(w, b.data(), static_cast<int>(b.size()));
    return b;
  }
};

// The session takes what the handshake server still sends (late data, its
// close_notify); from the first record it cannot process on, every record is
// data, whatever its type. A session that has seen close_notify processes
// nothing more: the records after it are data, not swallowed.
TEST(ShadowTlsV2Stream, TheSessionAbsorbsTheHandshakeServersRecords) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_test_ca(dir));
  struct Case {
    const char* name;
    bool close_notify;
  };
  // Each case needs a fresh pair, because the stream takes over the client session and the records
  // use up its state.
  for (const Case c : {Case{"late data", false}, Case{"late data and close_notify", true}}) {
    SCOPED_TRACE(c.name);
    SessionPair pair(dir);
    static constexpr char kLate[] = "late application data of the handshake server";
    ASSERT_GT(SSL_write(pair.server, kLate, sizeof kLate), 0);
    Bytes wire = SessionPair::take(pair.server);
    if (c.close_notify) {
      // This only queues the alert in the server's write BIO. The client never answers it, so the
      // return value is of no interest.
      SSL_shutdown(pair.server);
      const Bytes alert = SessionPair::take(pair.server);
      wire.insert(wire.end(), alert.begin(), alert.end());
    }
    // These records are not encrypted for the session. It cannot process the first of them, and
    // from there on the type 21 record counts as data too.
    const Bytes data = concat({record(23, pattern(40, 1)), record(21, pattern(3, 2))});
    wire.insert(wire.end(), data.begin(), data.end());

    asio::io_context io;
    auto [client_end, server_end] = make_pipe_pair(io.get_executor());
    AnyStream client = make_v2_stream(std::move(client_end), pair.client, {});
    AnyStream server = std::move(server_end);
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await serve(server, wire);
      auto [got, ec] = co_await read_all(client);
      EXPECT_EQ(got, concat({pattern(40, 1), pattern(3, 2)}));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    });
  }
}

// A handshake server that takes the ClientHello and never answers: the
// handshake gives up at its time limit and closes the stream below.
TEST(ShadowTlsLayer, SilentServerTimesOutAndIsClosed) {
  // The texts are compared letter by letter, spelling and spacing included. The v2 text names the
  // time limit as the cause, while the other one gives only the general failure.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "shadow tls  protocal innner err:hand shake failed"},
      {"v2", "shadow tls  protocal innner err:v2 hand shake failed:timed out"},
  };
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(want);
    asio::io_context io;
    auto [client_end, server_end] = make_pipe_pair(io.get_executor());
    AnyStream server = std::move(server_end);
    ShadowTlsLayer layer(ShadowTlsConf::create(kPassword, "localhost", {}, mode),
                         std::chrono::milliseconds(200));
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto r = co_await layer.wrap_stream(std::move(client_end));
      EXPECT_FALSE(r);
      if (!r) EXPECT_EQ(r.error().to_string(), want);
      // The ClientHello went out, then the end of the stream.
      auto [got, ec] = co_await read_all(server);
      // More than the five header bytes arrived, and type 22 marks a handshake record.
      EXPECT_GT(got.size(), 5u);
      EXPECT_EQ(got[0], 22);
      // The end of file shows that the layer closed its side; if the stream had been left open,
      // read_all() would still be waiting.
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    });
  }
}

}  // namespace
}  // namespace zorvik::shadowtls
