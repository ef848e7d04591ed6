// Connections, the wrapping path and the pooled slot against a small frame server on
// 127.0.0.1 (written here from the wire layout): it takes the handshake (no hops, no padding:
// exactly 59 bytes) and answers every new stream with an ACK.
#include "relay/sarnix/connection.hpp"

#include "relay/sarnix/sarnix_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <list>
#include <memory>

namespace zorvik::sarnix {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using zorvik::testing::run_coro;
using test_support::LiteralResolver;
// As a completion token this makes an awaited operation return its error code beside the result
// instead of throwing, so the server's coroutines can simply end when their socket is closed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Socket addresses are their own answer.

class FrameServer {
 public:
  // `answer`: false makes a server that accepts TCP and never reads or answers.
  FrameServer(asio::io_context& io, bool answer = true)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(answer) {
    // The detached loop keeps using this object after the constructor returns, so the server must
    // live for as long as io still runs the loop.
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  // The acceptor is bound to port 0, which lets the system pick a free port; the tests read the
  // real one here to build their spec.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  int handshakes() const { return handshakes_; }
  int streams() const { return streams_; }
  // Ends every connection so far (their sessions see the end of the transport).
  void drop_all() {
    // Closing a socket makes the read pending in serve() complete with an error. serve() holds its
    // own shared_ptr, so clearing the list does not destroy a socket that is still in use there.
    for (auto& s : sockets_) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    sockets_.clear();
  }
  // The pending accept counts as work for io, so a test calls this to let the context run dry. The
  // acceptor is closed before the sockets so that no further accept is started.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    drop_all();
  }

 private:
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      ++accepted_;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      // With answer_ false no serve() holds the socket, and this entry alone keeps the connection
      // open. Without it the client would see the transport end instead of a stall.
      sockets_.push_back(sock);
      if (answer_) asio::co_spawn(acceptor_.get_executor(), serve(sock), asio::detached);
    }
  }
  awaitable<void> serve(std::shared_ptr<tcp::socket> s) {
    // The read takes exactly the bare handshake. A longer one would leave bytes that are then read
    // as a frame head and fail the 0x73 check below.
    std::array<std::uint8_t, 59> hs{};
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(hs), kTuple);
    if (ec) co_return;
    ++handshakes_;
    for (;;) {
      std::array<std::uint8_t, 12> h{};
      auto [e2, n2] = co_await asio::async_read(*s, asio::buffer(h), kTuple);
      if (e2) co_return;
      EXPECT_EQ(h[0], 0x73);
      // The length is big-endian: bytes 0, 0, 1, 0 give 256. The top byte is widened first because
      // shifting a promoted int by 24 could reach the sign bit.
      const std::uint32_t len = (std::uint32_t{h[8]} << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
      // In the other frame types the length field is a value and no body follows, so reading that
      // many bytes would swallow later frames or wait forever.
      if (h[1] == 0 && len > 0) {
        std::vector<std::uint8_t> body(len);
        auto [e3, n3] = co_await asio::async_read(*s, asio::buffer(body), kTuple);
        if (e3) co_return;
      }
      // A new stream is recognised by a window update carrying SYN, the lowest bit of the low flag
      // byte. The answer is a window update with ACK, the same stream id and a delta of 0.
      if (h[1] == 1 && (h[3] & 1)) {
        ++streams_;
        std::array<std::uint8_t, 12> ack = {0x73, 1, 0, 2, h[4], h[5], h[6], h[7], 0, 0, 0, 0};
        auto [e4, n4] = co_await asio::async_write(*s, asio::buffer(ack), kTuple);
        if (e4) co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  bool answer_;
  int accepted_ = 0;
  int handshakes_ = 0;
  int streams_ = 0;
  std::list<std::shared_ptr<tcp::socket>> sockets_;
};


// No hops, no padding: the server takes exactly 59 bytes of handshake.
SarnixSpec spec_for(std::uint16_t port, bool tls = false) {
  SarnixSpec spec = test_support::spec_for(port, tls);
  spec.padding_min = 0;
  spec.padding_max = 0;
  return spec;
}

// The mutex and the state together are the pooled slot that acquire() works on. The state starts
// null and is filled by a successful acquire. The resolver is declared before the dialer because
// the dialer is built from it.
class SarnixPool : public ::testing::Test {
 protected:
  asio::io_context io;
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  AsyncMutex mutex;
  std::shared_ptr<SarnixPoolState> state;
};

// One session carries 128 streams, so 129 acquires need two handshakes: indices 0 to 127 share the
// first connection and index 128 gets the second.
TEST_F(SarnixPool, StreamsShareOneSessionUpToTheLimit) {
  FrameServer server(io);
  auto layer = SarnixLayer::from_spec(spec_for(server.port()));
  ASSERT_TRUE(layer);
  // The live count is not tied to one layer, so the test compares against this starting value
  // instead of expecting absolute numbers.
  const auto live_before = Session::live_count();
  run_coro(io, [&]() -> awaitable<void> {
    std::vector<SarnixStream> held;
    for (int i = 0; i < 129; ++i) {
      auto s = co_await layer->acquire(mutex, state, dialer);
      CO_ASSERT_TRUE(s) << s.error();
      held.push_back(std::move(*s));
    }
    EXPECT_EQ(server.handshakes(), 2);
    EXPECT_EQ(held[0].connection, held[127].connection);
    EXPECT_NE(held[127].connection, held[128].connection);
    EXPECT_EQ(held[128].stream.id(), 1u);  // the new session's first stream
    // The slot now describes the second session, which has opened one stream; the 128 of the first
    // are not counted here.
    EXPECT_EQ(state->opened, 1u);
    EXPECT_EQ(held[128].connection->id(), held[0].connection->id() + 1);
    // The first session still serves its streams.
    auto w = co_await held[5].stream.write_some(asio::buffer(std::string("still here")));
    EXPECT_TRUE(w);
    EXPECT_EQ(Session::live_count(), live_before + 2);
    // The first session is still reachable through the held streams and the second through the
    // slot as well, so both are released before the live count is compared again.
    held.clear();
    state.reset();
    server.stop();
  });
  EXPECT_EQ(Session::live_count(), live_before);
}

TEST_F(SarnixPool, OldOrDeadSessionsAreReplacedQuietly) {
  FrameServer server(io);
  auto layer = SarnixLayer::from_spec(spec_for(server.port()));
  ASSERT_TRUE(layer);
  auto fake = std::make_shared<Clock::time_point>(Clock::now());
  // The lambda holds its own reference to the fake time, so the coroutine can move the clock
  // forward while the layer reads it, without any real waiting.
  layer->set_clock([fake] { return *fake; });
  run_coro(io, [&]() -> awaitable<void> {
    auto a = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(a);
    *fake += 1799s;
    auto b = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(b);
    // At an age of 1799 s the session is still shared. One second later it is replaced, so the age
    // limit of 1800 s is inclusive.
    EXPECT_EQ(a->connection, b->connection);
    *fake += 1s;  // 1800 s old
    auto c = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(c);
    EXPECT_NE(b->connection, c->connection);
    EXPECT_EQ(server.handshakes(), 2);

    // The server ends the transport: the next caller gets a stream of a fresh session and
    // never sees the dead one.
    server.drop_all();
    // Waiting for the close makes sure the session has noticed the end of the transport; otherwise
    // the next acquire could run before that.
    co_await c->connection->session().wait_closed();
    auto d = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(d) << d.error();
    EXPECT_NE(c->connection, d->connection);
    EXPECT_EQ(server.handshakes(), 3);
    server.stop();
  });
}

// A server that takes the TCP connection and never finishes TLS: the rebuild gives up after
// 5 s, and a second caller waiting on the slot starts its own rebuild only after that.
TEST_F(SarnixPool, StalledRebuildTimesOutAndHoldsTheSlot) {
  FrameServer server(io, /*answer=*/false);
  auto layer = SarnixLayer::from_spec(spec_for(server.port(), /*tls=*/true));
  ASSERT_TRUE(layer);
  // The optionals tell a caller that never finished from one that finished with an error.
  std::optional<Result<SarnixStream>> first, second;
  int accepted_when_first_ended = -1;
  const auto start = Clock::now();
  Clock::duration first_took{}, second_took{};
  asio::co_spawn(io, [&]() -> awaitable<void> {
    first = co_await layer->acquire(mutex, state, dialer);
    first_took = Clock::now() - start;
    accepted_when_first_ended = server.accepted();
  }, asio::detached);
  // Spawned second, this caller waits on the mutex while the first rebuild runs. It spends about 5
  // s waiting and 5 s on its own attempt, hence the 10 s bound below.
  asio::co_spawn(io, [&]() -> awaitable<void> {
    second = co_await layer->acquire(mutex, state, dialer);
    second_took = Clock::now() - start;
    // This caller ends last, so stopping the server here lets run_for return early instead of
    // using up its 60 s.
    server.stop();
  }, asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(first && second);
  for (auto* r : {&*first, &*second}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r->error().to_string(), "sarnix connection rebuild timed out");
  }
  // A single accepted connection at the moment the first caller gave up shows that the second had
  // not dialled yet.
  EXPECT_EQ(accepted_when_first_ended, 1);
  EXPECT_GE(first_took, 5s);
  EXPECT_GE(second_took, 10s);
  // A failed rebuild leaves nothing in the slot, so a later caller starts afresh.
  EXPECT_EQ(state, nullptr);
}

// The test dials the leaf transport itself and hands it to wrap_stream, so no slot or mutex is
// involved.
TEST(SarnixWrap, OneSessionPerWrappedStreamEndsWithIt) {
  asio::io_context io;
  FrameServer server(io);
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  const SarnixSpec spec = spec_for(server.port());
  auto layer = SarnixLayer::from_spec(spec);
  ASSERT_TRUE(layer);
  const auto live_before = Session::live_count();
  run_coro(io, [&]() -> awaitable<void> {
    auto leaf = co_await leaf::dial_context(spec.inner.leaf(), dialer);
    CO_ASSERT_TRUE(leaf) << leaf.error();
    auto stream = co_await layer->wrap_stream(std::move(*leaf).into_stream());
    CO_ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(Session::live_count(), live_before + 1);
    auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(std::string("hi")), kTuple);
    EXPECT_FALSE(ec);
    stream->close();
    *stream = AnyStream();
    // The handle is already gone at this point; the pause lets the session's own work run on io
    // before the server closes its side.
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    server.stop();
  });
  EXPECT_EQ(Session::live_count(), live_before);
  EXPECT_EQ(server.streams(), 1);
}

// The floor is inclusive: 131072 is refused and 262144 accepted. No io_context exists here, so the
// port is never dialled.
TEST(SarnixLayerSettings, WindowBelowTheFloorIsRefused) {
  SarnixSpec spec = spec_for(1);
  spec.max_stream_window_size = 131072;
  auto layer = SarnixLayer::from_spec(spec);
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().kind(), ErrorKind::other);
  EXPECT_EQ(layer.error().to_string(), "sarnix: max_stream_window_size must be >= 262144 (256 KiB)");
  spec.max_stream_window_size = 262144;
  EXPECT_TRUE(SarnixLayer::from_spec(spec));
  // An interval of zero is a valid setting that turns keepalive off; it is not refused like a
  // small window.
  spec.keepalive_interval_secs = 0;
  auto off = SarnixLayer::from_spec(spec);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->session_config().enable_keepalive);
}

}  // namespace
}  // namespace zorvik::sarnix
