// The UDP socket against real servers on loopback: Debian's ss-server for the AEAD methods and
// the independent Go peer for the 2022 methods, each relaying to a UDP echo server.
#include "outbound/shadowsocks/interop_support.hpp"
#include "outbound/shadowsocks/udp_cipher.hpp"
#include "outbound/shadowsocks/udp_socket.hpp"

#include "common/crypto/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Repeatable bytes for keys and payloads: pattern(3, 1) is 13, 42, 71. The sequence repeats every
// 251 bytes, a prime, so data shifted by a power-of-two block does not compare equal.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 29 + seed * 13) % 251);
  return b;
}

Address loopback(std::uint16_t port) { return Address(SocketAddr::v4({127, 0, 0, 1}, port)); }

// The port is passed apart from the codec because the Go peer listens on different TCP and UDP
// ports: the codec gets the TCP one, the datagrams go to this one. Connecting the socket makes the
// kernel drop datagrams from other senders.
ShadowsocksProxySocket make_socket(asio::io_context& io, const ShadowsocksCodec& codec,
                                   std::uint16_t server_port) {
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.connect({asio::ip::address_v4::loopback(), server_port});
  return ShadowsocksProxySocket::from_socket(codec, make_udp_path(std::move(s))).value();
}

// A reply, an error, or nothing within the time limit.
using Outcome = std::variant<std::monostate, ReceivedDatagram, Error>;

awaitable<Outcome> recv_within(ShadowsocksProxySocket& sock, Bytes& buf,
                               std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first of the two to finish cancels the other; index 1 means the timer won. as_tuple hands
  // the timer's error code back as a value, so cancelling it throws nothing.
  auto r = co_await (sock.recv(buf) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Outcome{};
  auto& got = std::get<0>(r);
  if (!got) co_return Outcome{got.error()};
  co_return Outcome{std::move(*got)};
}

// Sends payload to target and waits for the echo; the server may still be binding its UDP
// socket, so the first exchange is tried a few times.
awaitable<Outcome> exchange(ShadowsocksProxySocket& sock, const Address& target,
                            const Bytes& payload, int attempts = 1,
                            std::chrono::milliseconds limit = 2s) {
  // Starts as the empty alternative, which is what the caller gets when every attempt meets
  // silence.
  Outcome last;
  for (int i = 0; i < attempts; ++i) {
    auto sent = co_await sock.send(target, payload);
    if (!sent) co_return Outcome{sent.error()};
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no reply is cut short.
    Bytes buf(65536);
    last = co_await recv_within(sock, buf, limit);
    if (auto* d = std::get_if<ReceivedDatagram>(&last)) {
      buf.resize(d->payload_len);
      // ASSERT macros contain a plain return, which a coroutine may not have, so a mismatch is
      // recorded as a failure and the exchange goes on to return the datagram.
      if (buf != payload) ADD_FAILURE() << "echo differs, " << buf.size() << " bytes back";
      co_return last;
    }
    // Only silence is retried. An error ends the exchange at once, so tests that expect a refusal
    // see the first one.
    if (std::holds_alternative<Error>(last)) co_return last;
  }
  co_return last;
}

// Drives the coroutine for at most 30 seconds. A timeout gives a default T, which for Outcome is
// the empty alternative and so reads as no reply. Five attempts of 2 seconds stay well below the
// limit.
template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  auto out = testing::run_step(io, std::move(op), 30s);
  return out ? std::move(*out) : T{};
}

TEST(ShadowsocksUdpInterop, AeadMethodsThroughSsServer) {
  interop::UdpEcho echo;
  ASSERT_NE(echo.port(), 0);
  for (const char* method : {"aes-128-gcm", "aes-256-gcm"}) {
    SCOPED_TRACE(method);
    interop::SsServer server;
    ASSERT_TRUE(server.start(method, "udp-interop-password")) << server.log();
    const auto codec =
        ShadowsocksCodec::create(loopback(server.port()), method, "udp-interop-password", {})
            .value();
    asio::io_context io;
    auto sock = make_socket(io, codec, server.port());
    const Address target = loopback(echo.port());
    // ss-server takes datagrams of up to about 1.4 KB (larger ones it calls suspicious).
    for (std::size_t size : {1400, 1, 700}) {
      SCOPED_TRACE(size);
      // The size doubles as the seed, so a late echo of an earlier size cannot pass for this one.
      auto out = run(io, exchange(sock, target, pattern(size, static_cast<unsigned>(size)), 5));
      auto* d = std::get_if<ReceivedDatagram>(&out);
      ASSERT_TRUE(d) << (std::holds_alternative<Error>(out) ? std::get<Error>(out).to_string()
                                                            : "no reply")
                     << "\n" << server.log();
      // The source must be the echo server named inside the reply, not the proxy that the datagram
      // came from.
      EXPECT_EQ(d->source, target);
    }
  }
}

// One run of the Go peer: the method and how many identity keys go with the user key.
struct PeerCase {
  const char* method;
  std::size_t identity_keys;
};

std::string b64(const Bytes& b) { return crypto::base64_encode(b); }

TEST(ShadowsocksUdpInterop, Methods2022ThroughTheGoPeer) {
#ifndef SS2022_PEER_PATH
  // GTEST_SKIP returns from the test, so without the peer the rest is still compiled but does not
  // run.
  GTEST_SKIP() << "the Go peer was not built";
#endif
  interop::UdpEcho echo;
  ASSERT_NE(echo.port(), 0);
  const std::vector<PeerCase> cases = {
      {"2022-blake3-aes-128-gcm", 0}, {"2022-blake3-aes-128-gcm", 1},
      {"2022-blake3-aes-128-gcm", 2}, {"2022-blake3-aes-256-gcm", 0},
      {"2022-blake3-aes-256-gcm", 2}, {"2022-blake3-chacha20-poly1305", 0},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " identity keys " + std::to_string(c.identity_keys));
    // The key length follows the method, so one loop can serve 16-byte and 32-byte keys.
    const std::size_t len = key_len(*parse_method(c.method));
    const std::string user = b64(pattern(len, 1));
    std::vector<std::string> ids;
    std::string id_flag;
    for (std::size_t i = 0; i < c.identity_keys; ++i) {
      // Seeds 10 and 11 keep the identity keys apart from each other and from the user key, which
      // has seed 1. A mix-up of keys would therefore fail.
      ids.push_back(b64(pattern(len, 10 + static_cast<unsigned>(i))));
      // Joins the keys with commas in the order the codec gets them. With no identity keys the
      // flag is passed with an empty value.
      id_flag += (i ? "," : "") + ids.back();
    }
    interop::Ss2022Peer peer;
    ASSERT_TRUE(peer.start({"-method", c.method, "-key", user, "-identity-keys", id_flag,
                            "-relay"}))
        << peer.log();
    const auto codec =
        ShadowsocksCodec::create(loopback(peer.tcp_port()), c.method, user, ids).value();
    asio::io_context io;
    auto sock = make_socket(io, codec, peer.udp_port());
    const Address target = loopback(echo.port());
    // An empty payload goes out with padding; the echo sends an empty datagram back.
    for (std::size_t size : {1400, 0, 60000}) {
      SCOPED_TRACE(size);
      // All sizes go through one socket, so the packet ids keep rising across the loop.
      auto out = run(io, exchange(sock, target, pattern(size, 3), 3));
      auto* d = std::get_if<ReceivedDatagram>(&out);
      ASSERT_TRUE(d) << (std::holds_alternative<Error>(out) ? std::get<Error>(out).to_string()
                                                            : "no reply")
                     << "\n" << peer.log();
      EXPECT_EQ(d->source, target);
      // The reply must name the session this socket sends under, which ties it to this client.
      EXPECT_EQ(sock.last_control().client_session_id, sock.client_session_id());
      EXPECT_NE(sock.last_control().server_session_id, 0u);
    }
    // The peer saw one session counting from 2 without repeats.
    const std::string log = peer.log();
    // The trailing space stops packet=2 from matching packet=20. Three sizes need at least three
    // sends, which reach id 4; retries only add higher ids.
    EXPECT_NE(log.find("packet=2 "), std::string::npos) << log;
    EXPECT_NE(log.find("packet=4 "), std::string::npos) << log;
    EXPECT_EQ(log.find("REJECT"), std::string::npos) << log;
  }
}

TEST(ShadowsocksUdpInterop, SessionRotationIsAcceptedByThePeer) {
#ifndef SS2022_PEER_PATH
  GTEST_SKIP() << "the Go peer was not built";
#endif
  const char* method = "2022-blake3-aes-256-gcm";
  const std::string user = b64(pattern(32, 2));
  interop::Ss2022Peer peer;
  ASSERT_TRUE(peer.start({"-method", method, "-key", user})) << peer.log();
  const auto codec = ShadowsocksCodec::create(loopback(peer.tcp_port()), method, user, {}).value();
  asio::io_context io;
  auto sock = make_socket(io, codec, peer.udp_port());
  // This test starts no echo server and passes no -relay, so the reply comes from the peer itself
  // and the name stands only for a domain-type target.
  const Address target = Address::domain("echo.example", 7);
  ASSERT_TRUE(std::holds_alternative<ReceivedDatagram>(
      run(io, exchange(sock, target, pattern(10, 1), 3))));
  // Kept to show below that the session really changed.
  const std::uint64_t first_session = sock.client_session_id();
  EXPECT_EQ(sock.packet_id(), 2u);
  // The last id of a session: the next datagram opens a new session at packet id 1.
  sock.set_packet_id_for_test(~std::uint64_t{0});
  // Counting on from the highest 64-bit value would wrap and reuse ids under the same session
  // subkey, so this send has to change the session.
  auto out = run(io, exchange(sock, target, pattern(10, 2), 3));
  ASSERT_TRUE(std::holds_alternative<ReceivedDatagram>(out)) << peer.log();
  EXPECT_NE(sock.client_session_id(), first_session);
  EXPECT_NE(sock.client_session_id(), 0u);
  EXPECT_EQ(sock.packet_id(), 1u);
  // The reply must carry the new session id, which the peer can have learned only from the
  // datagram just sent.
  EXPECT_EQ(sock.last_control().client_session_id, sock.client_session_id());
  EXPECT_NE(peer.log().find("packet=1 "), std::string::npos) << peer.log();
}

TEST(ShadowsocksUdpInterop, PeerResponsesTheClientMustCheck) {
#ifndef SS2022_PEER_PATH
  GTEST_SKIP() << "the Go peer was not built";
#endif
  // The flags that make the peer answer in an unusual way, and the start of the error the client
  // should report.
  struct Case {
    std::vector<std::string> flags;
    const char* error_start;  // nullptr: the echo arrives
  };
  // Skews of 30 seconds either way sit on the edge and pass, while 31 is refused. The 700 bytes of
  // reply padding must be skipped to reach the payload.
  const std::vector<Case> cases = {
      {{"-send-skew", "30"}, nullptr},
      {{"-send-skew", "-30"}, nullptr},
      {{"-reply-padding", "700"}, nullptr},
      {{"-send-skew", "31"}, "invalid timestamp "},
      {{"-send-skew", "-31"}, "invalid timestamp "},
      {{"-bad-type"}, "invalid socket type, expecting 0x1, but found 0x0"},
  };
  for (const char* method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    const std::string user = b64(pattern(key_len(*parse_method(method)), 4));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.flags[0]);
      std::vector<std::string> args{"-method", method, "-key", user};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      interop::Ss2022Peer peer;
      ASSERT_TRUE(peer.start(args)) << peer.log();
      const auto codec =
          ShadowsocksCodec::create(loopback(peer.tcp_port()), method, user, {}).value();
      asio::io_context io;
      auto sock = make_socket(io, codec, peer.udp_port());
      // The edge leaves no room for a clock tick between stamping and checking: a reply stamped 70
      // in second 100 is 30 old, but 31 old if it is checked in second 101.
      interop::wait_for_fresh_second();
      auto out = run(io, exchange(sock, Address::domain("x.example", 53), pattern(64, 5), 3));
      if (!c.error_start) {
        EXPECT_TRUE(std::holds_alternative<ReceivedDatagram>(out)) << peer.log();
        continue;
      }
      auto* e = std::get_if<Error>(&out);
      ASSERT_TRUE(e) << peer.log();
      EXPECT_EQ(e->kind(), ErrorKind::invalid_data);
      // rfind from position 0 tests only for a prefix, because the timestamp messages go on with
      // text that varies.
      EXPECT_EQ(e->message().rfind(c.error_start, 0), 0u) << e->message();
      // The socket is still usable after a refused packet.
      EXPECT_EQ(sock.packet_id(), 2u);
    }
  }
}

// A server (or anyone who can reach the socket) that floods it with datagrams that do not
// authenticate: each is refused, none leaves a cipher in the thread's cache, and the real
// reply after them still arrives.
TEST(ShadowsocksUdpInterop, JunkDatagramsLeaveNoCacheEntries) {
#ifndef SS2022_PEER_PATH
  GTEST_SKIP() << "the Go peer was not built";
#endif
  for (const char* method : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    const std::string user = b64(pattern(key_len(*parse_method(method)), 6));
    interop::Ss2022Peer peer;
    ASSERT_TRUE(peer.start({"-method", method, "-key", user, "-junk-first", "20000"})) << peer.log();
    const auto codec = ShadowsocksCodec::create(loopback(peer.tcp_port()), method, user, {}).value();
    asio::io_context io;
    auto sock = make_socket(io, codec, peer.udp_port());
    // Earlier tests on this thread may have left ciphers in the cache, so the check at the end
    // compares with this count and not with zero.
    const std::size_t before = cipher_cache_size();
    const Address target = Address::domain("echo.example", 7);
    int refused = 0;
    // The captures live in the lambda object, a temporary that lasts until the end of this
    // statement. run_step finishes within it; keeping the coroutine to run later would leave its
    // references dangling.
    auto step = testing::run_step(io, [&]() -> awaitable<Outcome> {
      Bytes buf(65536);
      // The flood precedes the first reply, which may be lost with junk in a full receive
      // buffer; a request after a quiet spell gets its reply on a calm socket.
      for (int attempt = 0; attempt < 5; ++attempt) {
        auto sent = co_await sock.send(target, pattern(10, 1));
        if (!sent) co_return Outcome{sent.error()};
        // Twice the 20000 junk datagrams, so the loop has room for the whole flood and still ends
        // if datagrams keep coming.
        for (int i = 0; i < 40000; ++i) {
          auto out = co_await recv_within(sock, buf, 2s);
          if (std::holds_alternative<std::monostate>(out)) break;  // quiet: ask again
          auto* e = std::get_if<Error>(&out);
          // Only this exact refusal counts as junk. The real reply, or any other error, ends the
          // test with that outcome.
          if (!e || e->message() != "decrypt payload error") co_return out;
          ++refused;
        }
      }
      co_return Outcome{};
    }(), 120s);
    const Outcome got = step ? std::move(*step) : Outcome{};
    ASSERT_TRUE(std::holds_alternative<ReceivedDatagram>(got))
        << (std::holds_alternative<Error>(got) ? std::get<Error>(got).to_string() : "no reply")
        << "\n" << peer.log();
    // Shows that the flood was sent, and the next check that some of it arrived. The exact number
    // refused is left open because UDP may drop datagrams.
    EXPECT_NE(peer.log().find("JUNK sent=20000"), std::string::npos) << peer.log();
    EXPECT_GT(refused, 0);
    // The sending session's cipher and the server session's: nothing for the junk.
    EXPECT_EQ(cipher_cache_size(), before + 2) << refused << " junk datagrams refused";
  }
}

TEST(ShadowsocksUdpInterop, PeerRefusesAClientOutsideItsClockWindow) {
#ifndef SS2022_PEER_PATH
  GTEST_SKIP() << "the Go peer was not built";
#endif
  const char* method = "2022-blake3-aes-256-gcm";
  const std::string user = b64(pattern(32, 6));
  for (const char* skew : {"30", "-30", "31", "-31"}) {
    SCOPED_TRACE(skew);
    // Matches both 31 and -31, the two skews outside the window.
    const bool accepted = std::string(skew).find("31") == std::string::npos;
    interop::Ss2022Peer peer;
    ASSERT_TRUE(peer.start({"-method", method, "-key", user, "-recv-skew", skew})) << peer.log();
    const auto codec =
        ShadowsocksCodec::create(loopback(peer.tcp_port()), method, user, {}).value();
    asio::io_context io;
    auto sock = make_socket(io, codec, peer.udp_port());
    interop::wait_for_fresh_second();
    // One attempt is enough. A refused datagram gets no answer, so silence is the expected result
    // there and the wait is cut to 500 ms.
    auto out = run(io, exchange(sock, Address::domain("x.example", 53), pattern(8, 1), 1,
                                accepted ? 2000ms : 500ms));
    EXPECT_EQ(std::holds_alternative<ReceivedDatagram>(out), accepted) << peer.log();
    if (!accepted) {
      // The log is written by another process and may lag behind the timeout, so the test waits
      // for the line. It shows that the silence came from the timestamp check and not from a lost
      // datagram.
      EXPECT_TRUE(interop::wait_for_log(peer.log_path(), "REJECT udp timestamp")) << peer.log();
    }
  }
}

}  // namespace
}  // namespace zorvik::shadowsocks
