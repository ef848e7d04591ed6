// The Shadowsocks TCP stream against the independent Go 2022 peer on loopback: identity keys,
// the response header checks (request salt, timestamps, stream type), a response header that
// arrives in pieces, an empty first response chunk, and large writes.
#include "outbound/shadowsocks/interop_support.hpp"
#include "outbound/shadowsocks/tcp_stream.hpp"

#include "common/crypto/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvik::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Makes each co_await yield the error code and the values as a tuple instead of throwing, so a
// failed read or write can be recorded and the test goes on.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Starts at seed * 17 mod 251 and steps by 31, so seed 5 gives 85, 116, 147. The sequence repeats
// after 251 bytes, which does not line up with power-of-two sizes. Two different seeds below 251
// differ at every offset, which keeps the test keys apart.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 17) % 251);
  return b;
}

std::string b64(const Bytes& b) { return crypto::base64_encode(b); }

struct Keys {
  std::string user;
  std::vector<std::string> ids;
  // The same identity keys joined with commas, in the order of `ids`, for the peer's command line;
  // empty when there are none.
  std::string id_flag;
};

// The user key takes seed 1 and the identity keys seeds 10, 11 and so on, so both ends can be
// given the same keys without any randomness. The method name must be one parse_method knows,
// because its result is dereferenced at once.
Keys keys_for(const char* method, std::size_t identity_keys) {
  const std::size_t len = key_len(*parse_method(method));
  Keys k{b64(pattern(len, 1)), {}, {}};
  for (std::size_t i = 0; i < identity_keys; ++i) {
    k.ids.push_back(b64(pattern(len, 10 + static_cast<unsigned>(i))));
    k.id_flag += (i ? "," : "") + k.ids.back();
  }
  return k;
}

// What one connection saw: the bytes read back, how the read ended and the stream's own text
// of its failure.
struct Session {
  std::size_t first_data_write = 0;  // what the write of 70,000 bytes reported
  error_code write_end;
  Bytes received;
  error_code read_end;
  std::string failure;
};

// Connects through the peer, makes an empty first write, writes `data` (the first write of it
// reporting at most one chunk), and reads until `data.size()` bytes came back or the read ends.
awaitable<Session> talk(std::uint16_t peer_port, const ShadowsocksCodec& codec,
                        const Address& target, Bytes data) {
  Session out;
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), peer_port}, tuple);
  if (cec) {
    out.read_end = cec;
    co_return out;
  }
  auto made = ShadowsocksProxyStream::from_stream(AnyStream(std::move(sock)), codec, target);
  if (!made) {
    out.failure = made.error().to_string();
    co_return out;
  }
  AnyStream stream = std::move(*made);
  // Nothing has gone out before this write: even with no data it sends the salt, the request
  // header, the target and the padding, and it has to report 0 because none of those are caller
  // bytes.
  auto [e0, n0] = co_await stream.async_write_some(asio::buffer(data.data(), 0), tuple);
  if (!e0 && n0 != 0) ADD_FAILURE() << "an empty first write reported " << n0 << " bytes";
  // A single write_some, so the count shows how much one chunk takes: 65,535 of the 70,000 bytes,
  // with the other 4,465 left to the composed write below.
  auto [e1, n1] = co_await stream.async_write_some(asio::buffer(data), tuple);
  out.first_data_write = n1;
  if (!e1 && n1 < data.size()) {
    auto [e2, n2] = co_await asio::async_write(stream, asio::buffer(data.data() + n1,
                                                                     data.size() - n1), tuple);
    (void)n2;
    e1 = e2;
  }
  out.write_end = e0 ? e0 : e1;
  // The read starts after all writing is over, so the sockets and the peer have to hold whatever
  // comes back until then. The buffer is cut to the bytes that really arrived, which leaves it
  // empty when the header is refused.
  out.received.resize(data.size());
  auto [er, nr] = co_await asio::async_read(stream, asio::buffer(out.received), tuple);
  out.received.resize(nr);
  out.read_end = er;
  if (auto e = ShadowsocksProxyStream::last_error(stream)) out.failure = e->to_string();
  co_return out;
}

// A TCP echo server on loopback for the relay cases; serves connections until the io stops.
awaitable<void> echo_one(tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 100'000; ++i) {
    auto [e, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (e) break;
    auto [we, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
    (void)wn;
    if (we) break;
  }
}

// Takes at most 16 connections; the acceptor is held by reference and has to outlive the
// coroutine.
awaitable<void> echo_server(tcp::acceptor& acc) {
  for (int i = 0; i < 16; ++i) {
    auto [e, s] = co_await acc.async_accept(tuple);
    if (e) co_return;
    asio::co_spawn(acc.get_executor(), echo_one(std::move(s)), asio::detached);
  }
}

struct PeerCase {
  const char* name;
  const char* method;
  std::size_t identity_keys;
  std::vector<std::string> flags;
  const char* failure;  // nullptr: the echo arrives whole
};

TEST(Shadowsocks2022PeerInterop, StreamAgainstTheGoPeer) {
#ifndef SS2022_PEER_PATH
  GTEST_SKIP() << "the Go peer was not built";
#endif
  const char* aes128 = "2022-blake3-aes-128-gcm";
  const char* aes256 = "2022-blake3-aes-256-gcm";
  const char* chacha = "2022-blake3-chacha20-poly1305";
  // The header sizes follow from twice the salt plus 27 bytes: 2 * 32 + 27 = 91 for aes-256 and 2
  // * 16 + 27 = 59 for aes-128. A skew of 30 seconds is the last one accepted and 31 the first one
  // refused, ahead as well as behind.
  const std::vector<PeerCase> cases = {
      {"no identity keys", aes128, 0, {}, nullptr},
      {"one identity key", aes128, 1, {}, nullptr},
      {"two identity keys", aes128, 2, {}, nullptr},
      {"aes-256, two identity keys", aes256, 2, {}, nullptr},
      {"chacha", chacha, 0, {}, nullptr},
      {"relayed to an echo server", aes256, 1, {"-relay"}, nullptr},
      {"91-byte header in pieces", aes256, 0, {"-split", "7"}, nullptr},
      {"59-byte header in pieces", aes128, 1, {"-split", "5"}, nullptr},
      {"empty first data chunk", chacha, 0, {"-zero-chunk"}, nullptr},
      {"server clock 30 s ahead", aes128, 0, {"-send-skew", "30"}, nullptr},
      {"server clock 30 s behind", aes256, 0, {"-send-skew", "-30"}, nullptr},
      {"server clock 31 s ahead", aes128, 0, {"-send-skew", "31"}, "invalid timestamp "},
      {"server clock 31 s behind", chacha, 0, {"-send-skew", "-31"}, "invalid timestamp "},
      {"wrong request salt", aes256, 1, {"-bad-salt"},
       "received TCP response header with unmatched salt"},
      {"wrong stream type", aes128, 0, {"-bad-type"},
       "invalid stream type, expecting 0x1, but found 0x0"},
  };
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, echo_server(acc), asio::detached);
  const Address echo_target(SocketAddr::v4({127, 0, 0, 1}, acc.local_endpoint().port()));

  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Keys k = keys_for(c.method, c.identity_keys);
    std::vector<std::string> args{"-method", c.method, "-key", k.user, "-identity-keys",
                                  k.id_flag};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    interop::Ss2022Peer peer;
    ASSERT_TRUE(peer.start(args)) << peer.log();
    // The server address with port 1 is not dialled: talk() connects to the peer's port itself,
    // and from_stream uses only the method and the keys of the codec.
    const auto codec = ShadowsocksCodec::create(Address(SocketAddr::v4({127, 0, 0, 1}, 1)),
                                                c.method, k.user, k.ids)
                           .value();
    const Bytes data = pattern(70'000, 5);
    // Done last, after the start of the peer, so that the client's clock read and the peer's most
    // likely fall in the same second; otherwise a skew of 30 could count as 31.
    interop::wait_for_fresh_second();
    auto s = testing::run_step(io, talk(peer.tcp_port(), codec, echo_target, data), 30s);
    ASSERT_TRUE(s);
    // A connected 2022 stream frames at most 65,535 caller bytes per chunk.
    EXPECT_EQ(s->first_data_write, 65'535u);
    if (!c.failure) {
      EXPECT_FALSE(s->write_end) << s->write_end.message();
      EXPECT_FALSE(s->read_end) << s->read_end.message() << " " << s->failure << "\n" << peer.log();
      EXPECT_TRUE(s->received == data) << s->received.size() << " bytes back\n" << peer.log();
      // The peer writes its log from another process, so the line is polled for first; only then
      // does the missing REJECT below mean anything.
      EXPECT_TRUE(interop::wait_for_log(peer.log_path(), "ACCEPT tcp")) << peer.log();
      EXPECT_EQ(peer.log().find("REJECT"), std::string::npos) << peer.log();
      continue;
    }
    EXPECT_TRUE(s->read_end);
    EXPECT_TRUE(s->received.empty()) << "no data may be delivered before the header checks";
    // Only the start has to match: the timestamp text goes on with the two clock values, which
    // differ from run to run.
    EXPECT_EQ(s->failure.rfind(c.failure, 0), 0u) << s->failure;
  }
}

TEST(Shadowsocks2022PeerInterop, PeerRefusesAClientOutsideItsWindowOrWithWrongKeys) {
#ifndef SS2022_PEER_PATH
  GTEST_SKIP() << "the Go peer was not built";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> peer_flags;
    bool wrong_identity_key;
    const char* reject;  // nullptr: accepted
  };
  // Here the peer's clock for incoming requests is shifted, so the same limits of 30 and 31
  // seconds are tried on the timestamp this client sends.
  const std::vector<Case> cases = {
      {"peer clock 30 s ahead", {"-recv-skew", "30"}, false, nullptr},
      {"peer clock 30 s behind", {"-recv-skew", "-30"}, false, nullptr},
      {"peer clock 31 s ahead", {"-recv-skew", "31"}, false, "REJECT tcp timestamp"},
      {"peer clock 31 s behind", {"-recv-skew", "-31"}, false, "REJECT tcp timestamp"},
      {"identity key the peer does not hold", {}, true, "REJECT tcp identity header 0"},
  };
  const char* method = "2022-blake3-aes-256-gcm";
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Keys k = keys_for(method, 1);
    // The replacement key has the 32 bytes this method needs, so only its value is wrong.
    std::vector<std::string> args{"-method", method, "-key", k.user, "-identity-keys",
                                  c.wrong_identity_key ? b64(pattern(32, 99)) : k.id_flag};
    args.insert(args.end(), c.peer_flags.begin(), c.peer_flags.end());
    interop::Ss2022Peer peer;
    ASSERT_TRUE(peer.start(args)) << peer.log();
    const auto codec = ShadowsocksCodec::create(Address(SocketAddr::v4({127, 0, 0, 1}, 1)),
                                                method, k.user, k.ids)
                           .value();
    const Bytes data = pattern(1000, 6);
    interop::wait_for_fresh_second();
    auto s = testing::run_step(io, talk(peer.tcp_port(), codec, Address::domain("t.example", 80),
                                        data),
                               30s);
    ASSERT_TRUE(s);
    if (!c.reject) {
      EXPECT_FALSE(s->write_end) << s->write_end.message();
      EXPECT_TRUE(s->received == data) << peer.log();
      continue;
    }
    // The peer closes without a response: an end of stream before any header (a reset when
    // the peer closed with our bytes still unread).
    EXPECT_TRUE(s->received.empty());
    // Which ending comes depends on timing. With no header byte received the stream passes a plain
    // eof through; part of a header would have given unexpected_eof. The write result is left
    // unchecked because the peer may close before or after the writes end.
    EXPECT_TRUE(s->read_end == asio::error::eof || s->read_end == asio::error::connection_reset)
        << s->read_end.message();
    EXPECT_TRUE(interop::wait_for_log(peer.log_path(), c.reject)) << peer.log();
  }
}

}  // namespace
}  // namespace zorvik::shadowsocks
