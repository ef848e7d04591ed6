// XHTTP over HTTP/3 against the independent Go server (tests/peers/xhttp with
// -h3, on quic-go), which checks every request of each mode and echoes the
// joined stream; and the HTTP/3 pool's dead flag.
#include "relay/xhttp/h3.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "relay/h2/h2_test_support.hpp"
#include "relay/tls/tls_test_support.hpp"
#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

namespace zorvik::xhttp {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using h2::testing::IoThreads;

#define CO_REQUIRE(cond, msg)                       \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "Expected: " #cond " " << msg; \
    co_return false;                                \
  }

// The Go server on HTTP/3 with a certificate for localhost from a test CA,
// trusted while the peer lives.
struct H3Peer : tls::testing::TrustedPeer {
  explicit H3Peer(const std::vector<std::string>& extra = {})
      : TrustedPeer({XHTTP_PEER_PATH, "-h3", "-path", "/p/", "-psk",
                     std::string(settings::default_psk), "-context", PROOF_CONTEXT},
                    extra) {}
};

XhttpConf conf(std::uint8_t mode) {
  XhttpConf c;
  c.host = "localhost";
  c.path = "p";
  c.psk = std::string(settings::default_psk);
  c.mode = mode;
  c.sc_min_posts_interval_ms = 1;
  return c;
}

awaitable<Result<DialedH3Conn>> dial(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, asio::ip::udp::v4());
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr server(asio::ip::make_address("127.0.0.1"), port);
  auto ep = quic::os_socket_endpoint(ex, sys::UniqueFd(s.release()), server, std::nullopt);
  if (!ep) co_return ep.error();
  co_return co_await dial_h3(std::move(*ep), "localhost", false);
}

// Takes a connection from the pool or dials and registers one, then opens
// the stream on it, as the routed stream does.
awaitable<Result<XhttpStream>> open(XmuxH3Pool& pool, std::uint16_t port, XhttpConf c) {
  quic::Connection conn;
  Counter active, requests;
  if (auto got = pool.try_acquire()) {
    conn = got->sender;
    active = got->active;
    requests = got->requests;
  } else {
    auto d = co_await dial(port);
    if (!d) co_return d.error();
    auto reg = pool.register_conn(d->request_sender, d->local_addr, d->dead);
    conn = d->request_sender;
    active = reg.active;
    requests = reg.requests;
  }
  H3PooledOpen args{conn, conn, c, c, requests, ActiveStreamGuard(active), std::nullopt};
  co_return co_await open_on_h3(std::move(args));
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
  return v;
}

// Writes `data` in pieces while reading the echo; true when it matches.
awaitable<bool> echo(XhttpStream& s, const std::vector<std::uint8_t>& data) {
  auto ex = co_await asio::this_coro::executor;
  auto written = std::make_shared<std::optional<Result<void>>>();
  asio::co_spawn(
      ex,
      [&s, &data, written]() -> awaitable<void> {
        std::size_t at = 0;
        while (at < data.size()) {
          auto n = co_await s.write_some(
              asio::buffer(data.data() + at, std::min<std::size_t>(32 * 1024, data.size() - at)));
          if (!n) {
            written->emplace(n.error());
            co_return;
          }
          at += *n;
        }
        written->emplace(Result<void>());
      },
      asio::detached);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(40000);
  while (got.size() < data.size()) {
    auto n = co_await s.read_some(asio::buffer(buf));
    CO_REQUIRE(n, n.error());
    CO_REQUIRE(*n > 0, "early end after " << got.size());
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  asio::steady_timer t(ex);
  while (!*written) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  CO_REQUIRE(**written, (*written)->error());
  co_return got == data;
}

class XhttpH3Modes : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(XhttpH3Modes, EchoesThroughTheServer) {
  H3Peer peer;
  ASSERT_NE(peer.port, 0) << peer.log();
  IoThreads io(1);  // outlives the pool, whose connections close on its loop
  XmuxH3Pool pool(*XmuxConf::resolve(std::nullopt));
  const auto data = pattern(3 * 1000 * 1000 + 17, GetParam());
  auto ok = io.run([&]() -> awaitable<bool> {
    auto s = co_await open(pool, peer.port, conf(GetParam()));
    CO_REQUIRE(s, s.error());
    const bool same = co_await echo(*s, data);
    s->shutdown();
    if (GetParam() == kStreamOne || GetParam() == kStreamUp) {
      // The end of a streaming upload ends the echo too (a packet-up upload
      // has no end mark).
      std::vector<std::uint8_t> buf(100);
      auto end = co_await s->read_some(asio::buffer(buf));
      CO_REQUIRE(end && *end == 0, "no end after the upload ended");
    }
    co_return same;
  }(), std::chrono::seconds(90));
  ASSERT_TRUE(ok.has_value()) << peer.log();
  EXPECT_TRUE(*ok);
  EXPECT_EQ(peer.log().find("FAIL"), std::string::npos) << peer.log();
}

INSTANTIATE_TEST_SUITE_P(Modes, XhttpH3Modes,
                         ::testing::Values(kPacketUp, kStreamOne, kStreamUp, kAuto));

// The server allows 2 request streams per connection: further requests wait
// for a free stream and then proceed; nothing fails.
TEST(XhttpH3, RequestsQueueForFreeStreams) {
  H3Peer peer({"-max-streams", "2"});
  ASSERT_NE(peer.port, 0) << peer.log();
  IoThreads io(1);
  XmuxConf limits = *XmuxConf::resolve(std::nullopt);
  limits.limit = XmuxConf::Limit::MaxConnections;
  limits.limit_value = 1;
  XmuxH3Pool pool(limits);
  auto ok = io.run([&]() -> awaitable<bool> {
    // Three stream-one streams (one request each) on one connection: the
    // third waits until the first has ended.
    std::vector<XhttpStream> streams;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await open(pool, peer.port, conf(kStreamOne));
      CO_REQUIRE(s, s.error());
      streams.push_back(std::move(*s));
    }
    CO_REQUIRE(pool.size() == 1, pool.size());
    auto ex = co_await asio::this_coro::executor;
    auto third = std::make_shared<std::optional<Result<XhttpStream>>>();
    asio::co_spawn(
        ex,
        [&, third]() -> awaitable<void> { third->emplace(co_await open(pool, peer.port, conf(kStreamOne))); },
        asio::detached);
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(300));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(!*third, "a third stream opened beside two");
    // End the first stream both ways; its request stream closes.
    const auto data = pattern(1000, 1);
    CO_REQUIRE(co_await echo(streams[0], data), "first echo");
    streams[0].shutdown();
    std::vector<std::uint8_t> buf(10);
    auto end = co_await streams[0].read_some(asio::buffer(buf));
    CO_REQUIRE(end && *end == 0, "first stream did not end");
    for (int i = 0; i < 2000 && !*third; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    CO_REQUIRE(*third && **third, "the third stream did not open");
    CO_REQUIRE(co_await echo(***third, pattern(5000, 3)), "third echo");
    CO_REQUIRE(co_await echo(streams[1], pattern(5000, 2)), "second echo");
    co_return true;
  }(), std::chrono::seconds(60));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

// A connection the server has gone from is marked dead and pruned; the next
// stream dials anew.
TEST(XhttpH3, ClosedConnectionIsDeadAndPruned) {
  auto peer = std::make_unique<H3Peer>();
  ASSERT_NE(peer->port, 0) << peer->log();
  IoThreads io(1);  // outlives the pool, whose connections close on its loop
  XmuxH3Pool pool(*XmuxConf::resolve(std::nullopt));
  DeadFlag dead;
  auto ok = io.run([&]() -> awaitable<bool> {
    auto d = co_await dial(peer->port);
    CO_REQUIRE(d, d.error());
    dead = d->dead;
    CO_REQUIRE(!dead->load(), "dead at once");
    pool.register_conn(d->request_sender, d->local_addr, d->dead);
    d->request_sender.close();  // as a peer's close or an idle time-out would end it
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (int i = 0; i < 500 && !dead->load(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    CO_REQUIRE(dead->load(), "not marked dead");
    co_return true;
  }(), std::chrono::seconds(30));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.try_acquire().has_value());
  EXPECT_EQ(pool.size(), 0u);
}

// Refused requests reach the stream's user with the server's status: a
// download on the first read, a packet-up POST on a later write.
TEST(XhttpH3, RefusedRequestsReportTheStatus) {
  struct Case {
    std::vector<std::string> flags;
    std::uint8_t mode;
    std::string read_error;   // empty: the refusal shows on a write
    std::string write_error;  // the end of the write's text
  };
  const Case cases[] = {
      {{"-get-status", "404"}, kStreamUp, "xhttp h3 unexpected status: 404 Not Found", ""},
      {{"-post-status", "404"}, kStreamOne, "xhttp h3 unexpected status: 404 Not Found", ""},
      {{"-post-status", "503"}, kPacketUp, "", " failed: unexpected status 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
    H3Peer peer(c.flags);
    ASSERT_NE(peer.port, 0) << peer.log();
    IoThreads io(1);
    XmuxH3Pool pool(*XmuxConf::resolve(std::nullopt));
    auto ok = io.run([&]() -> awaitable<bool> {
      auto s = co_await open(pool, peer.port, conf(c.mode));
      CO_REQUIRE(s, s.error());  // opening waits for no answer
      if (!c.read_error.empty()) {
        std::vector<std::uint8_t> buf(100);
        for (int i = 0; i < 2; ++i) {  // the error stays for a later read
          auto r = co_await s->read_some(asio::buffer(buf));
          CO_REQUIRE(!r, "read succeeded");
          CO_REQUIRE(r.error().message() == c.read_error, r.error());
        }
        co_return true;
      }
      std::uint8_t byte = 1;
      Result<std::size_t> w = std::size_t{0};
      for (int i = 0; i < 1000000 && w; ++i) w = co_await s->write_some(asio::buffer(&byte, 1));
      CO_REQUIRE(!w, "every write succeeded");
      const std::string text = w.error().to_string();
      CO_REQUIRE(text.starts_with("xhttp packet-up POST seq=") && text.ends_with(c.write_error),
                 text);
      co_return true;
    }(), std::chrono::seconds(30));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
}

TEST(XhttpH3, DialFailures) {
  H3Peer peer;
  ASSERT_NE(peer.port, 0) << peer.log();
  IoThreads io(1);
  auto ok = io.run([&]() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex, asio::ip::udp::v4());
    s.bind({asio::ip::make_address("127.0.0.1"), 0});
    const SocketAddr server(asio::ip::make_address("127.0.0.1"), peer.port);
    auto ep = quic::os_socket_endpoint(ex, sys::UniqueFd(s.release()), server, std::nullopt);
    CO_REQUIRE(ep, ep.error());
    auto d = co_await dial_h3(std::move(*ep), "other.example", false);
    CO_REQUIRE(!d, "dialled with a wrong name");
    CO_REQUIRE(d.error().message().starts_with("xhttp h3 quic handshake failed: certificate verify failed"),
               d.error());
    co_return true;
  }(), std::chrono::seconds(30));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace zorvik::xhttp
