// SOCKS5 UDP over QUIC against the independent Go peer
// (tests/peers/socks5quic, quic-go DATAGRAM frames), which checks every
// header field and relays to a UDP echo server of the test's own.
#include "outbound/socks5/quic_udp_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/tls/tls_test_support.hpp"
#include "tests/peers/peer_process.hpp"

namespace zorvik::socks5 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Starts the peer program with optional extra command line arguments; the tests use its port, log
// and process.
struct QuicPeer : tls::testing::TrustedPeer {
  explicit QuicPeer(const std::vector<std::string>& extra = {})
      : TrustedPeer({SOCKS5QUIC_PEER_PATH}, extra) {}
};

// Opens a client connection to the peer on loopback, through connect_on and so without the
// resolver.
awaitable<Result<TlsSocks5ProxySocket>> connect(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, asio::ip::udp::v4());
  // Port 0 lets the system choose a free port, so tests do not collide.
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr server(asio::ip::make_address("127.0.0.1"), port);
  // release() detaches the descriptor from the Asio socket, so that UniqueFd is its only owner and
  // it is not closed when `s` goes out of scope.
  auto ep = quic::os_socket_endpoint(ex, sys::UniqueFd(s.release()), server, std::nullopt);
  if (!ep) co_return ep.error();
  co_return co_await TlsSocks5ProxySocket::connect_on(std::move(*ep), "localhost");
}

// Echoes every datagram back to its sender until the socket closes.
awaitable<void> echo_server(std::shared_ptr<asio::ip::udp::socket> s) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from,
                                                  asio::as_tuple(asio::use_awaitable));
    // Closing the socket makes the pending receive fail, which is how this coroutine ends.
    if (ec) co_return;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

// Sends three sizes to the echo server, first by IP address and then by name, and checks that
// payload and source address come back intact.
TEST(Socks5QuicUdp, EchoRoundTripsByAddressAndName) {
  QuicPeer peer;
  ASSERT_NE(peer.port, 0) << peer.log();
  asio::io_context io;
  zorvik::testing::run_coro(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = std::make_shared<asio::ip::udp::socket>(
        ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto echo_port = echo->local_endpoint().port();
    // The detached coroutine holds its own shared_ptr to the socket, so the socket outlives the
    // test body if the coroutine is still waiting.
    asio::co_spawn(ex, echo_server(echo), asio::detached);
    auto sock = co_await connect(peer.port);
    CO_ASSERT_TRUE(sock) << sock.error();
    const Address by_ip(SocketAddr(asio::ip::make_address("127.0.0.1"), echo_port));
    const Address by_name = Address::domain("localhost", echo_port);
    std::vector<std::uint8_t> buf(2048);
    int round = 0;
    for (const Address& target : {by_ip, by_name}) {
      for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{1100}}) {
        // Each of the six rounds fills its payload with a different byte, 1 to 6, so a reply left
        // over from an earlier round would not pass the comparison.
        std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(++round));
        auto sent = co_await sock->send(target, payload);
        CO_ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, size);
        auto got = co_await sock->recv(buf);
        CO_ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->first, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
        EXPECT_EQ(got->second, by_ip);  // replies name the echo server's address
      }
    }
    // Ends echo_server, which would otherwise wait for another datagram.
    echo->close();
  });
  // The peer writes its own findings to its log, so a header it rejected shows up here even if the
  // echo looked right.
  EXPECT_EQ(peer.log().find("FAIL"), std::string::npos) << peer.log();
}

// Tests both sides of the size limit: one byte over must be refused before it reaches the peer,
// and exactly the limit must arrive.
TEST(Socks5QuicUdp, OneByteOverTheDatagramSizeIsRefusedAndNothingSent) {
  QuicPeer peer;
  ASSERT_NE(peer.port, 0) << peer.log();
  asio::io_context io;
  // Lives outside the coroutine because the checks after run_coro need it as well.
  std::size_t max = 0;
  zorvik::testing::run_coro(io, [&]() -> awaitable<void> {
    auto sock = co_await connect(peer.port);
    CO_ASSERT_TRUE(sock) << sock.error();
    max = sock->connection().max_datagram_payload();
    // Also keeps the unsigned `max - 10` below from wrapping round.
    CO_ASSERT_TRUE(max > 100) << max;
    const Address target(SocketAddr(asio::ip::make_address("127.0.0.1"), 9));
    // 10 bytes of header for an IPv4 target.
    std::vector<std::uint8_t> over(max - 10 + 1, 7);
    // With a maximum of 1200, `over` has 1191 bytes and the datagram 1201, which is the `max + 1`
    // expected in the message.
    auto r = co_await sock->send(target, over);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(),
              "tls_socks5 quic udp payload (" + std::to_string(max + 1) +
                  " bytes incl. SOCKS5 header) exceeds this connection's max datagram size (" +
                  std::to_string(max) + " bytes)");
    // Exactly the size goes out.
    std::vector<std::uint8_t> fits(max - 10, 8);
    auto ok = co_await sock->send(target, fits);
    CO_ASSERT_TRUE(ok) << ok.error();
    // Kept open until the peer has it (a close may overtake a queued datagram there).
    const std::string seen = "DATAGRAM 127.0.0.1:9 " + std::to_string(max - 10) + "\n";
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Polls the log every 10 ms, up to 1000 times, so it gives up after about 10 seconds. The
    // coroutine yields between looks, which lets the connection go on sending.
    for (int i = 0; i < 1000 && peer.log().find(seen) == std::string::npos; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });
  // The peer saw the datagram that fits and never the one over.
  EXPECT_TRUE(peer.process->wait_for("DATAGRAM 127.0.0.1:9 " + std::to_string(max - 10) + "\n"))
      << "max " << max << "\n" << peer.log();
  // `max - 9` is the payload length of the refused datagram, so this line in the log would mean it
  // had been sent after all.
  EXPECT_EQ(peer.log().find("DATAGRAM 127.0.0.1:9 " + std::to_string(max - 9) + "\n"),
            std::string::npos);
}

// The peer answers with 1000 bytes whatever it is sent. A 999-byte buffer is one short, so the
// first recv must fail and the second, with 1000, must succeed.
TEST(Socks5QuicUdp, ReplyLargerThanTheBufferIsRefusedAndDropped) {
  QuicPeer peer({"-reply-size", "1000"});
  ASSERT_NE(peer.port, 0) << peer.log();
  asio::io_context io;
  zorvik::testing::run_coro(io, [&]() -> awaitable<void> {
    auto sock = co_await connect(peer.port);
    CO_ASSERT_TRUE(sock) << sock.error();
    const Address target(SocketAddr(asio::ip::make_address("127.0.0.1"), 9));
    const std::vector<std::uint8_t> ping{1, 2, 3};
    // Only the reply size matters here, so the target port needs no listener of the test's own.
    CO_ASSERT_TRUE(co_await sock->send(target, ping));
    std::vector<std::uint8_t> small(999);
    auto r = co_await sock->recv(small);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(),
              "tls_socks5 quic udp recv buffer too small: got 1000 bytes, buffer holds 999 bytes");
    // The socket goes on: the next reply fits.
    CO_ASSERT_TRUE(co_await sock->send(target, ping));
    std::vector<std::uint8_t> enough(1000);
    auto ok = co_await sock->recv(enough);
    CO_ASSERT_TRUE(ok) << ok.error();
    // The length returned is the payload alone, without the SOCKS5 header.
    EXPECT_EQ(ok->first, 1000u);
  });
}

}  // namespace
}  // namespace zorvik::socks5
