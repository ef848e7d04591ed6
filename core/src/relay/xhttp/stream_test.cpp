// XHTTP streams against the independent Go server (tests/peers/xhttp), which
// checks every request of each mode and echoes the joined stream, and the
// packet-up uploader against posters of the test's own.
#include "relay/xhttp/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <set>

#include "common/io/pipe_stream.hpp"
#include "relay/h2/h2_test_support.hpp"
#include <boost/asio/read.hpp>
#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

namespace zorvik::xhttp {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using h2::testing::IoThreads;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

// Inside the test coroutines (which give true once they ran to their end).
#define CO_REQUIRE(cond, msg)                          \
  if (!(cond)) {                                       \
    ADD_FAILURE() << "Expected: " #cond " " << msg;    \
    co_return false;                                   \
  }

struct XhttpPeer {
  TempDir dir;
  std::unique_ptr<PeerProcess> process;
  std::uint16_t port = 0;

  explicit XhttpPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"setpriv",   "--pdeathsig", "KILL",       XHTTP_PEER_PATH,
                                  "-path",     "/p/",         "-psk",       std::string(settings::default_psk),
                                  "-context",  PROOF_CONTEXT};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<PeerProcess>(argv, dir.file("peer.log"));
    if (!process->wait_for("LISTEN ")) return;
    const std::string& log = process->output();
    if (log.find('\n') == std::string::npos && !process->wait_for("\n")) return;
    port = static_cast<std::uint16_t>(std::atoi(process->output().c_str() + log.find("LISTEN ") + 7));
  }
  std::string log() { return process->output(); }
};

XhttpConf conf(std::uint8_t mode) {
  XhttpConf c;
  c.host = "xhttp.test";
  c.path = "p";
  c.psk = std::string(settings::default_psk);
  c.mode = mode;
  c.sc_min_posts_interval_ms = 1;
  return c;
}

awaitable<Result<XhttpStream>> open_h2c(std::uint16_t port, XhttpConf c) {
  auto s = co_await h2::testing::connect_h2c(port);
  if (!s) co_return s.error();
  co_return co_await open_new(std::move(*s), std::move(c), kPacketUp);
}

// The pooled opening on a connection of the test's own, which the test ends
// (abort, then wait) so that no request of the stream is still pending when
// the threads stop.
struct OnConn {
  h2::Connection conn;
  Counter up_active = std::make_shared<std::atomic<std::uint32_t>>(1);
  Counter requests = std::make_shared<std::atomic<std::uint32_t>>(1);
  awaitable<Result<XhttpStream>> open(std::uint16_t port, XhttpConf c) {
    auto s = co_await h2::testing::connect_h2c(port);
    if (!s) co_return s.error();
    auto h = co_await h2_handshake(std::move(*s));
    if (!h) co_return h.error();
    conn = *h;
    // (A named value: GCC 12 mishandles a braced temporary passed to a coroutine.)
    PooledOpen args{conn, conn, c, c, requests, ActiveStreamGuard(up_active), std::nullopt, false,
                    false};
    co_return co_await open_on(std::move(args));
  }
  awaitable<void> end() {
    conn.abort();
    co_await conn.wait_closed();
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
  return v;
}

awaitable<Result<void>> write_all(XhttpStream& s, const std::vector<std::uint8_t>& data,
                                  std::size_t piece) {
  std::size_t at = 0;
  while (at < data.size()) {
    auto n = co_await s.write_some(asio::buffer(data.data() + at, std::min(piece, data.size() - at)));
    if (!n) co_return n.error();
    at += *n;
  }
  co_return Result<void>();
}

awaitable<Result<std::vector<std::uint8_t>>> read_n(XhttpStream& s, std::size_t want) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 7000> buf;
  while (out.size() < want) {
    auto n = co_await s.read_some(asio::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

class XhttpModes : public ::testing::TestWithParam<std::uint8_t> {};

// Each mode carries a stream both ways byte for byte; the server finds the
// requests of that mode, in order, with one session id, and nothing wrong.
TEST_P(XhttpModes, EchoesThroughTheServer) {
  XhttpPeer peer;
  ASSERT_NE(peer.port, 0);
  IoThreads io(2);
  const auto data = pattern(3 * 1000 * 1000 + 17, GetParam());
  auto ok = io.run([&]() -> awaitable<bool> {
    auto s = co_await open_h2c(peer.port, conf(GetParam()));
    CO_REQUIRE(s.has_value(), s.error());
    auto [w, r] = co_await (write_all(*s, data, 100 * 1000) && read_n(*s, data.size()));
    CO_REQUIRE(w.has_value(), w.error());
    CO_REQUIRE(r.has_value(), r.error());
    EXPECT_TRUE(*r == data) << "echo differs, " << r->size() << " bytes";
    co_return true;
  }(), 60s);
  ASSERT_TRUE(ok.value_or(false));
  const std::string log = peer.log();
  EXPECT_EQ(log.find("FAIL"), std::string::npos) << log;
  if (GetParam() == kStreamOne) {
    EXPECT_NE(log.find("REQ stream-one"), std::string::npos) << log;
    return;
  }
  const auto get = log.find("REQ GET ");
  ASSERT_NE(get, std::string::npos) << log;
  const std::string sid = log.substr(get + 8, 36);
  if (GetParam() == kStreamUp) {
    EXPECT_NE(log.find("REQ POST " + sid, get), std::string::npos) << log;
  } else {
    // Packets 0, 1, 2, ... of that session, none larger than the post limit.
    EXPECT_NE(log.find("REQ PACKET " + sid + " 0 "), std::string::npos) << log;
    EXPECT_NE(log.find("REQ PACKET " + sid + " 2 "), std::string::npos) << log;
    EXPECT_LT(get, log.find("REQ PACKET "));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, XhttpModes, ::testing::Values(kPacketUp, kStreamUp, kStreamOne),
                         [](const auto& info) {
                           return std::string(info.param == kPacketUp   ? "PacketUp"
                                              : info.param == kStreamUp ? "StreamUp"
                                                                        : "StreamOne");
                         });

struct StatusCase {
  std::vector<std::string> flags;
  std::uint8_t mode;
  std::string read_error;   // of the first two reads (empty: an empty download)
  std::string write_error;  // the end of the text a write eventually reports
};

awaitable<bool> check_status(const StatusCase& c, XhttpStream& s) {
  if (!c.write_error.empty()) {
    std::uint8_t byte = 1;
    Result<std::size_t> w = std::size_t{0};
    for (int i = 0; i < 1000000 && w; ++i) w = co_await s.write_some(asio::buffer(&byte, 1));
    CO_REQUIRE(!w.has_value(), "");
    const std::string text = w.error().to_string();
    EXPECT_TRUE(text.starts_with("xhttp packet-up POST seq=") && text.ends_with(c.write_error))
        << text;
    co_return true;
  }
  std::array<std::uint8_t, 16> buf;
  if (c.read_error.empty()) {
    auto r = co_await s.read_some(asio::buffer(buf));
    CO_REQUIRE(r.has_value(), r.error());
    EXPECT_EQ(*r, 0u);
    co_return true;
  }
  for (int i = 0; i < 2; ++i) {
    auto r = co_await s.read_some(asio::buffer(buf));
    CO_REQUIRE(!r.has_value(), "");
    EXPECT_EQ(r.error().to_string(), c.read_error);
  }
  co_return true;
}

// Refused requests reach the stream's user with the server's status, and an
// error stays for later reads. Opened on the pooled path, whose count on the
// connection comes back when the stream goes.
TEST(XhttpStatus, Table) {
  const StatusCase cases[] = {
      {{"-get-status", "404"}, kPacketUp, "xhttp h2 download stream unexpected status: 404 Not Found", ""},
      {{"-get-status", "404"}, kStreamUp, "xhttp h2 download stream unexpected status: 404 Not Found", ""},
      {{"-post-status", "404"}, kStreamOne, "xhttp h2 unexpected status: 404 Not Found", ""},
      // POSTs run side by side: whichever fails first is named.
      {{"-post-status", "503"}, kPacketUp, "", " failed: unexpected status 503 Service Unavailable"},
      {{"-get-status", "299"}, kPacketUp, "", ""},  // 2xx: an empty download
      {{"-get-status", "599"}, kStreamUp,
       "xhttp h2 download stream unexpected status: 599 <unknown status code>", ""},
      {{"-get-status", "300"}, kPacketUp,
       "xhttp h2 download stream unexpected status: 300 Multiple Choices", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0] + " " + c.flags[1] + " mode " + std::to_string(c.mode));
    XhttpPeer peer(c.flags);
    ASSERT_NE(peer.port, 0);
    IoThreads io(2);
    OnConn on;
    auto ok = io.run([&]() -> awaitable<bool> {
      bool done = false;
      {
        auto s = co_await on.open(peer.port, conf(c.mode));
        CO_REQUIRE(s.has_value(), s.error());  // opening waits for no answer
        EXPECT_EQ(on.up_active->load(), 1u);
        done = co_await check_status(c, *s);
      }
      co_await on.end();
      co_return done;
    }(), 60s);
    ASSERT_TRUE(ok.value_or(false));
    EXPECT_EQ(on.up_active->load(), 0u);
  }
}

// A download reset after its data: NO_ERROR ends it cleanly, CANCEL fails it.
TEST(XhttpStatus, ResetAfterData) {
  for (const std::string mode : {"rst-noerror", "rst-cancel"}) {
    SCOPED_TRACE(mode);
    XhttpPeer peer({"-raw", mode});
    ASSERT_NE(peer.port, 0);
    IoThreads io(2);
    auto ok = io.run([&]() -> awaitable<bool> {
      auto s = co_await open_h2c(peer.port, conf(kStreamOne));
      CO_REQUIRE(s.has_value(), s.error());
      std::array<std::uint8_t, 64> buf;
      auto r = co_await s->read_some(asio::buffer(buf));
      CO_REQUIRE(r.has_value(), r.error());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + *r), "hello");
      auto end = co_await s->read_some(asio::buffer(buf));
      if (mode == "rst-noerror") {
        CO_REQUIRE(end.has_value(), end.error());
        EXPECT_EQ(*end, 0u);
      } else {
        CO_REQUIRE(!end.has_value(), "");
        EXPECT_TRUE(end.error().to_string().starts_with("xhttp h2 recv error: "))
            << end.error().to_string();
        auto again = co_await s->read_some(asio::buffer(buf));
        CO_REQUIRE(!again.has_value(), "");
        EXPECT_EQ(again.error(), end.error());
      }
      co_return true;
    }(), 30s);
    ASSERT_TRUE(ok.value_or(false));
  }
}

// ---- the packet-up uploader against the test's posters ----

struct Posts {
  std::mutex mu;
  std::map<std::uint64_t, std::vector<std::uint8_t>> bodies;
  std::vector<std::uint64_t> order;
  int in_flight = 0;
  int max_in_flight = 0;
};

TEST(PacketUpUploader, NumbersOrdersAndBoundsThePosts) {
  IoThreads io(3);
  auto posts = std::make_shared<Posts>();
  // Seq 0 is held until the test lets it go; the others finish after a short, varying delay.
  auto release0 = std::make_shared<std::optional<asio::steady_timer>>();
  std::atomic<bool> zero_started{false};
  PacketPoster poster = [posts, release0, &zero_started](
                            std::uint64_t seq, std::vector<std::uint8_t> body) -> awaitable<Result<void>> {
    {
      std::lock_guard l(posts->mu);
      posts->order.push_back(seq);
      posts->max_in_flight = std::max(posts->max_in_flight, ++posts->in_flight);
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (seq == 0) {
      release0->emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      zero_started = true;
      co_await (*release0)->async_wait(asio::as_tuple(use_awaitable));
    } else {
      t.expires_after(std::chrono::microseconds(seq % 7 * 100));
      co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    std::lock_guard l(posts->mu);
    --posts->in_flight;
    posts->bodies.emplace(seq, std::move(body));
    co_return Result<void>();
  };
  const std::size_t kPiece = 1000;
  const auto data = pattern(40 * kPiece, 3);
  XhttpStream w = packet_up_writer(io.io.get_executor(), poster, kPiece, 0);
  auto ok = io.run([&]() -> awaitable<bool> {
    auto r = co_await write_all(w, data, kPiece);
    CO_REQUIRE(r.has_value(), r.error());
    // Seq 16 cannot start while seq 0 is outstanding, however many after it end.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(posts->mu);
        if (zero_started && posts->bodies.size() == 15) break;
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    t.expires_after(100ms);
    co_await t.async_wait(asio::as_tuple(use_awaitable));
    {
      std::lock_guard l(posts->mu);
      EXPECT_EQ(posts->order.size(), 16u);
    }
    asio::post((*release0)->get_executor(), [release0] { (*release0)->cancel(); });
    w.shutdown();  // what is queued still goes out
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(posts->mu);
        std::size_t total = 0;
        for (auto& [seq, b] : posts->bodies) total += b.size();
        if (total == data.size()) break;
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    co_return true;
  }(), 30s);
  ASSERT_TRUE(ok.value_or(false));
  std::lock_guard l(posts->mu);
  EXPECT_LE(posts->max_in_flight, 16);
  std::vector<std::uint8_t> joined;
  std::uint64_t expect = 0;
  for (auto& [seq, b] : posts->bodies) {
    EXPECT_EQ(seq, expect++);
    EXPECT_LE(b.size(), kPiece);
    joined.insert(joined.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(joined == data);
}

TEST(PacketUpUploader, FirstFailureWinsAndShutdownRules) {
  IoThreads io(2);
  // Seq 1 fails at once, seq 0 a little later: the stored text names seq 1.
  PacketPoster poster = [](std::uint64_t seq, std::vector<std::uint8_t>) -> awaitable<Result<void>> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (seq == 0) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      co_return Error(ErrorKind::other, "zero broke");
    }
    if (seq == 1) co_return Error(ErrorKind::other, "one broke");
    t.expires_after(1h);  // never answered
    co_await t.async_wait(asio::as_tuple(use_awaitable));
    co_return Result<void>();
  };
  XhttpStream w = packet_up_writer(io.io.get_executor(), poster, 10, 0);
  auto ok = io.run([&]() -> awaitable<bool> {
    std::uint8_t b[10] = {};
    Result<std::size_t> r = std::size_t{0};
    for (int i = 0; i < 200000 && r; ++i) r = co_await w.write_some(asio::buffer(b));
    CO_REQUIRE(!r.has_value(), "");
    EXPECT_EQ(r.error().to_string(), "xhttp packet-up POST seq=1 failed: one broke");
    // An empty write is 0 in every state; a failed writer reports the failure
    // even after a shutdown.
    auto empty = co_await w.write_some(asio::const_buffer());
    EXPECT_TRUE(empty.has_value() && *empty == 0);
    w.shutdown();
    auto after = co_await w.write_some(asio::buffer(b));
    CO_REQUIRE(!after.has_value(), "");
    EXPECT_EQ(after.error().to_string(), "xhttp packet-up POST seq=1 failed: one broke");
    co_return true;
  }(), 30s);
  ASSERT_TRUE(ok.value_or(false));

  XhttpStream fine = packet_up_writer(io.io.get_executor(),
                                      [](std::uint64_t, std::vector<std::uint8_t>) -> awaitable<Result<void>> {
                                        co_return Result<void>();
                                      },
                                      10, 0);
  auto shut = io.run([&]() -> awaitable<bool> {
    fine.shutdown();
    std::uint8_t b[1] = {};
    auto r = co_await fine.write_some(asio::buffer(b));
    CO_REQUIRE(!r.has_value(), "");
    EXPECT_EQ(r.error().kind(), ErrorKind::broken_pipe);
    EXPECT_EQ(r.error().to_string(), "xhttp packet-up writer already shut down");
    co_return true;
  }(), 30s);
  ASSERT_TRUE(shut.value_or(false));
}

}  // namespace
}  // namespace zorvik::xhttp

namespace zorvik::xhttp {
namespace {

// The opener of the pooled path, on h2c: a usable pooled connection, or a
// new one registered in the pool.
awaitable<Result<XhttpStream>> open_pooled(XmuxPool& pool, std::uint16_t port, int& dials) {
  h2::Connection conn;
  Counter active, requests;
  if (auto got = pool.try_acquire()) {
    conn = got->sender;
    active = got->active;
    requests = got->requests;
  } else {
    auto s = co_await h2::testing::connect_h2c(port);
    if (!s) co_return s.error();
    auto h = co_await h2_handshake(std::move(*s));
    if (!h) co_return h.error();
    ++dials;
    conn = *h;
    auto reg = pool.register_conn(conn, std::nullopt, std::nullopt);
    active = reg.active;
    requests = reg.requests;
  }
  XhttpConf c = conf(kStreamOne);
  PooledOpen args{conn, conn, c, c, requests, ActiveStreamGuard(active), std::nullopt, false, false};
  co_return co_await open_on(std::move(args));
}

// A server that sends GOAWAY with the head of every 5th request of a
// connection: the pool drops such a connection at once, so none of 50
// streams in a row fails (before, the next stream went to the closing
// connection and failed, until a keep-alive PING noticed).
TEST(XhttpPool, GoawayedConnectionsAreNotReused) {
  XhttpPeer peer({"-raw", "goaway=5"});
  ASSERT_NE(peer.port, 0);
  IoThreads io(2);
  XmuxPool pool(*XmuxConf::resolve(std::nullopt));
  int dials = 0;
  auto ok = io.run([&]() -> awaitable<bool> {
    for (int i = 0; i < 50; ++i) {
      auto s = co_await open_pooled(pool, peer.port, dials);
      CO_REQUIRE(s.has_value(), "stream " << i << ": " << s.error());
      const std::string msg = "ping " + std::to_string(i);
      auto w = co_await s->write_some(asio::buffer(msg));
      CO_REQUIRE(w.has_value() && *w == msg.size(), "stream " << i);
      s->shutdown();
      std::string got;
      std::array<char, 64> buf;
      for (;;) {
        auto r = co_await s->read_some(asio::buffer(buf));
        CO_REQUIRE(r.has_value(), "stream " << i << ": " << r.error());
        if (*r == 0) break;
        got.append(buf.data(), *r);
      }
      EXPECT_EQ(got, msg);
    }
    co_return true;
  }(), 60s);
  ASSERT_TRUE(ok.value_or(false));
  // Three connections to begin with, then a new one whenever one went away.
  EXPECT_GE(dials, 10);
}

// The client's first frames: the preface, a SETTINGS frame whose only
// parameter is INITIAL_WINDOW_SIZE 2 MiB, and a WINDOW_UPDATE on stream 0
// that takes the connection window to 4 MiB.
TEST(XhttpH2, HandshakeSettings) {
  IoThreads io(1);
  auto frames = io.run([&]() -> awaitable<std::string> {
    auto [client, server] = make_pipe_pair(co_await asio::this_coro::executor);
    auto conn = co_await h2_handshake(std::move(client));
    EXPECT_TRUE(conn.has_value());
    std::string got(24 + 9 + 6 + 9 + 4, '\0');
    auto [ec, n] = co_await asio::async_read(server, asio::buffer(got), asio::as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    conn->abort();
    co_return got;
  }());
  ASSERT_TRUE(frames.has_value());
  const std::string expected = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                               std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9) +
                               std::string("\x00\x04\x00\x20\x00\x00", 6) +
                               std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00", 9) +
                               std::string("\x00\x3f\x00\x01", 4);  // 4194304 - 65535
  EXPECT_EQ(*frames, expected);
}

}  // namespace
}  // namespace zorvik::xhttp
