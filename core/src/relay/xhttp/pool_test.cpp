/*
 * Checks how limits are resolved and how the pool behaves with client connections that run over
 * in-memory pipes. The pool tests build a pool with make_pool, dial through the fixture, register
 * the connection and then look at what try_acquire hands out. The pool's clock is now_, which a
 * test moves by hand, while the waits for GOAWAY, a closed transport or a failed PING use real
 * timers. keep_ holds both ends of the dialled connections until the test is over, so no pipe
 * closes early because its server end went out of scope.
 */
#include "relay/xhttp/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/io/pipe_stream.hpp"
#include "relay/h2/h2_test_support.hpp"

namespace zorvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using h2::testing::IoThreads;

// The lambda sets just the fields a case is about; the others keep their defaults.
XmuxSpec spec(auto fill) {
  XmuxSpec s;
  fill(s);
  return s;
}

TEST(XmuxConf, Resolve) {
  const auto none = XmuxConf::resolve(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->limit, XmuxConf::Limit::MaxConnections);
  EXPECT_EQ(none->limit_value, 3u);
  EXPECT_FALSE(none->c_max_reuse_times.has_value());
  EXPECT_EQ(none->keep_alive, 45s);
  // These two limits are drawn at random, so the test can check only their inclusive bounds.
  EXPECT_GE(none->h_max_request_times, 600u);
  EXPECT_LE(none->h_max_request_times, 900u);
  EXPECT_GE(none->h_max_reusable_secs, 1800u);
  EXPECT_LE(none->h_max_reusable_secs, 3000u);

  struct Case {
    XmuxSpec in;
    XmuxConf::Limit limit;
    std::uint32_t value;
    std::optional<std::chrono::seconds> keep_alive;
  };
  // A max_connections of 0 must stay 0 and not turn into the default 3. For the keep-alive period,
  // -1 switches it off, 0 falls back to 45 s and 7 is taken as it is.
  const Case cases[] = {
      {spec([](XmuxSpec& s) { s.max_concurrency = 1; }), XmuxConf::Limit::MaxConcurrency, 1, 45s},
      {spec([](XmuxSpec& s) { s.max_connections = 0; }), XmuxConf::Limit::MaxConnections, 0, 45s},
      {spec([](XmuxSpec& s) { s.h_keep_alive_period = -1; }), XmuxConf::Limit::MaxConnections, 3,
       std::nullopt},
      {spec([](XmuxSpec& s) { s.h_keep_alive_period = 0; }), XmuxConf::Limit::MaxConnections, 3, 45s},
      {spec([](XmuxSpec& s) { s.h_keep_alive_period = 7; }), XmuxConf::Limit::MaxConnections, 3, 7s},
  };
  for (const auto& c : cases) {
    const auto r = XmuxConf::resolve(c.in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->limit, c.limit);
    EXPECT_EQ(r->limit_value, c.value);
    EXPECT_EQ(r->keep_alive, c.keep_alive);
  }
  // Values given in the spec bypass the random draws, so they can be compared exactly.
  const auto fixed = XmuxConf::resolve(spec([](XmuxSpec& s) {
    s.h_max_request_times = 5;
    s.h_max_reusable_secs = 9;
    s.c_max_reuse_times = 2;
  }));
  EXPECT_EQ(fixed->h_max_request_times, 5u);
  EXPECT_EQ(fixed->h_max_reusable_secs, 9u);
  EXPECT_EQ(fixed->c_max_reuse_times, 2u);

  const auto both = XmuxConf::resolve(spec([](XmuxSpec& s) {
    s.max_concurrency = 1;
    s.max_connections = 1;
  }));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().text(), "xmux: max_concurrency and max_connections are mutually exclusive");
}

TEST(XmuxConf, PoolsKeepTheirDrawsAndRefuseBadLimits) {
  ConnPools pools;
  const PoolId id{42, PoolId::kMainSide};
  auto a = xhttp::h2_pool(pools, id, std::nullopt);
  auto b = xhttp::h2_pool(pools, id, std::nullopt);
  ASSERT_TRUE(a && b);
  // The same id must lead to the same pool object; a second pool would have its own draws and its
  // own list of connections.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->conf().h_max_request_times, (*b)->conf().h_max_request_times);
  const XmuxSpec bad = spec([](XmuxSpec& s) {
    s.max_concurrency = 1;
    s.max_connections = 1;
  });
  // The second round shows that a failed resolution leaves no pool behind to be found under that
  // id. The count of 1 at the end is the pool of id 42.
  for (int i = 0; i < 2; ++i) {
    auto r = xhttp::h2_pool(pools, PoolId{7, PoolId::kDownloadSide}, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "parse config from outbound config err:xmux: max_concurrency and max_connections "
              "are mutually exclusive");
  }
  EXPECT_EQ(pools.h2_count(), 1u);
}

// Live HTTP/2 client connections over in-memory pipes; the test plays the
// server by writing raw frames into the other end.
class PoolFixture : public ::testing::Test {
 protected:
  // The server end stays beside its connection because tests later write frames into it or close
  // it.
  struct Dialled {
    h2::Connection conn;
    AnyStream server;
  };

  // Returns a connection whose client handshake is complete. The handshake is awaited before the
  // server's SETTINGS are written, so it must be able to finish without them.
  Dialled dial() {
    auto out = io_.run([this]() -> asio::awaitable<Dialled> {
      auto [client, server] = make_pipe_pair(io_.io.get_executor());
      auto conn = co_await h2::Connection::handshake(std::move(client));
      EXPECT_TRUE(conn.has_value());
      // The server's (empty) SETTINGS.
      static const std::uint8_t kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      co_await asio::async_write(server, asio::buffer(kSettings), asio::as_tuple(asio::use_awaitable));
      co_return Dialled{std::move(*conn), std::move(server)};
    }());
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // Waits until the client no longer takes new streams (bounded).
  bool wait_refusing(const h2::Connection& c) {
    // The client handles incoming frames in its own time, so the state has to be polled: up to
    // 1000 waits of 10 ms, about 10 s. If the coroutine yields no value, the result is false.
    auto ok = io_.run([&]() -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && c.can_open(); ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return !c.can_open();
    }());
    return ok.value_or(false);
  }

  // Fixed limits of 1000 requests and 100 s replace the random draws unless the spec sets its own,
  // so chance cannot decide a test. The clock lambda captures this, so the pool must not outlive
  // the fixture.
  XmuxPool make_pool(XmuxSpec s) {
    if (!s.h_max_request_times) s.h_max_request_times = 1000;
    if (!s.h_max_reusable_secs) s.h_max_reusable_secs = 100;
    // Built directly in the return statement, because a pool contains a mutex and can be neither
    // copied nor moved.
    return XmuxPool(*XmuxConf::resolve(s), [this] { return now_; });
  }

  IoThreads io_{2};
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  std::vector<Dialled> keep_;
};

TEST_F(PoolFixture, DefaultLimitDialsThreeThenSpreads) {
  XmuxPool pool = make_pool({});
  for (int i = 0; i < 3; ++i) {
    // Below three connections the pool asks for a dial even though earlier ones could take more
    // streams.
    EXPECT_FALSE(pool.try_acquire().has_value());
    keep_.push_back(dial());
    auto reg = pool.register_conn(keep_.back().conn, std::nullopt, true);
    EXPECT_EQ(reg.active->load(), 1u);
    EXPECT_EQ(reg.requests->load(), 1u);
  }
  // No stream ends in this loop, so the active counts keep growing; under a connection limit they
  // do not matter and every acquisition succeeds.
  for (int i = 0; i < 30; ++i) {
    auto got = pool.try_acquire();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->local_addr.has_value());
    EXPECT_EQ(got->local_addr.error().to_string(), "pooled connection: no local addr recorded");
    EXPECT_EQ(got->nodelay.value(), true);
  }
  EXPECT_EQ(pool.size(), 3u);
}

TEST_F(PoolFixture, ConcurrencyAndReuseLimits) {
  {  // max_concurrency 1: reused only once its stream has ended.
    XmuxPool pool = make_pool(spec([](XmuxSpec& s) { s.max_concurrency = 1; }));
    keep_.push_back(dial());
    auto reg = pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
    EXPECT_FALSE(pool.try_acquire().has_value());
    // Registration set active to 1, which already meets the limit. Lowering it by hand plays the
    // end of the first stream.
    reg.active->fetch_sub(1);
    auto got = pool.try_acquire();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->active->load(), 1u);
    // One request from registration and one from the acquisition.
    EXPECT_EQ(got->requests->load(), 2u);
  }
  {  // max_concurrency 0: every stream dials, and the pool keeps none of
     // those connections (none could ever be handed out).
    XmuxPool pool = make_pool(spec([](XmuxSpec& s) { s.max_concurrency = 0; }));
    keep_.push_back(dial());
    auto reg = pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
    EXPECT_EQ(reg.active->load(), 1u);
    EXPECT_EQ(pool.size(), 0u);
    // The entry that owned the shared pointer was destroyed when register_conn returned. The
    // handle in keep_ is a separate copy and does not keep conn alive.
    EXPECT_TRUE(reg.conn.expired());
    EXPECT_FALSE(pool.try_acquire().has_value());
  }
  {  // max_connections 0: the first connection carries every later stream.
    XmuxPool pool = make_pool(spec([](XmuxSpec& s) { s.max_connections = 0; }));
    // With a limit of 0 the size check in pick_entry never asks for a dial, so the result is empty
    // here only because the list is.
    EXPECT_FALSE(pool.try_acquire().has_value());
    keep_.push_back(dial());
    pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.try_acquire().has_value());
  }
  // c_max_reuse_times n: the connection carries n streams in all (at least one).
  for (std::uint32_t n : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    XmuxPool pool = make_pool(spec([n](XmuxSpec& s) {
      s.max_connections = 1;
      s.c_max_reuse_times = n;
    }));
    keep_.push_back(dial());
    pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
    // Starts at 1 for the stream that dialled. With n = 3, acquisitions at reuse counts 0 and 1
    // succeed and the next is refused, giving 3; n = 0 and n = 1 are both refused at once and give
    // 1.
    std::uint32_t carried = 1;
    while (pool.try_acquire()) ++carried;
    EXPECT_EQ(carried, std::max(n, 1u));
    // The refused acquisition also pruned the spent connection.
    EXPECT_EQ(pool.size(), 0u);
  }
  {  // h_max_request_times counts requests, whoever made them.
    XmuxPool pool = make_pool(spec([](XmuxSpec& s) {
      s.max_connections = 1;
      s.h_max_request_times = 4;
    }));
    keep_.push_back(dial());
    auto reg = pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
    reg.requests->fetch_add(2);  // a stream-up POST and a packet-up POST
    EXPECT_TRUE(pool.try_acquire().has_value());   // 3 -> 4
    EXPECT_FALSE(pool.try_acquire().has_value());  // 4 reached: pruned
    EXPECT_EQ(pool.size(), 0u);
  }
}

TEST_F(PoolFixture, AgeLimitIsInclusive) {
  XmuxPool pool = make_pool(spec([](XmuxSpec& s) {
    s.max_connections = 1;
    s.h_max_reusable_secs = 60;
  }));
  keep_.push_back(dial());
  pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
  now_ -= 5s;  // a clock reading earlier counts as age 0
  EXPECT_TRUE(pool.try_acquire().has_value());
  // Takes back the 5 s and adds the whole limit, so the age is exactly 60 s and still passes; one
  // nanosecond more does not.
  now_ += 5s + 60s;
  EXPECT_TRUE(pool.try_acquire().has_value());
  now_ += 1ns;
  EXPECT_FALSE(pool.try_acquire().has_value());
  EXPECT_EQ(pool.size(), 0u);
}

// A connection the server sent GOAWAY on, or whose transport ended, is never
// handed out again, and the pool asks for a new dial at once, well before any
// keep-alive PING could notice.
TEST_F(PoolFixture, GoawayAndEndedConnectionsAreDead) {
  XmuxPool pool = make_pool(spec([](XmuxSpec& s) { s.max_connections = 1; }));

  keep_.push_back(dial());
  auto first = pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
  // Shows that the connection could be shared before the frame, so the refusal below is due to
  // GOAWAY.
  ASSERT_TRUE(pool.try_acquire().has_value());
  static const std::uint8_t kGoaway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Valid only until the next push_back into keep_, which may move the elements.
  auto& server = keep_.back().server;
  ASSERT_TRUE(io_.run([&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(server, asio::buffer(kGoaway),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }()).value_or(false));
  // A finished write only means the bytes are in the pipe; the client may not have read them yet.
  ASSERT_TRUE(wait_refusing(keep_.back().conn));
  EXPECT_FALSE(pool.try_acquire().has_value());
  // No ping task runs in this test: the flag was set by the acquisition itself, while pruning.
  EXPECT_TRUE(first.dead->load());
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(first.conn.expired());  // the keep-alive lets go too

  keep_.push_back(dial());
  auto second = pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
  ASSERT_TRUE(pool.try_acquire().has_value());
  keep_.back().server.close();  // the transport ends: the driver finishes
  ASSERT_TRUE(wait_refusing(keep_.back().conn));
  EXPECT_FALSE(pool.try_acquire().has_value());
  EXPECT_TRUE(second.dead->load());
}

TEST_F(PoolFixture, KeepaliveMarksAnUnansweredConnectionDead) {
  XmuxPool pool = make_pool(spec([](XmuxSpec& s) { s.max_connections = 1; }));
  keep_.push_back(dial());  // the fake server never answers a PING
  auto reg = pool.register_conn(keep_.back().conn, std::nullopt, std::nullopt);
  // About 1 s passes before the PING and up to 1 s more waiting for its answer, so the flag is due
  // after roughly 2 s. The loop below allows 2000 waits of 10 ms, about 20 s.
  xhttp::spawn_keepalive(io_.io.get_executor(), reg.conn, 1s, reg.dead);
  auto dead = io_.run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !reg.dead->load(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return reg.dead->load();
  }());
  EXPECT_TRUE(dead.value_or(false));
  // The pool tests the dead flag before anything else, so the entry goes whatever state the
  // connection itself reports.
  EXPECT_FALSE(pool.try_acquire().has_value());
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace zorvik
