// The latency probe: the exchanges against scripted servers over a pipe,
// then the delay the ping task reports against real peers (a refused line,
// a line that never answers, microsocks in front of nginx).
#include "proxy/ping.hpp"

#include "app/routing_test_support.hpp"
#include "common/io/pipe_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace zorvik::ping {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// With this token a failed read or write comes back as an error code in the tuple instead of an
// exception, so a closed pipe lets a scripted server finish normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads one request head; false at the end of the stream.
asio::awaitable<bool> read_request(AnyStream& s, std::string& seen) {
  // One byte per read, so nothing after the blank line is consumed and the next call starts
  // exactly at the next request.
  char c;
  std::string head;
  // The cap bounds a head that never ends: after 4096 bytes without a blank line the result is
  // false.
  for (int i = 0; i < 4096; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
    if (ec || n == 0) co_return false;
    head += c;
    if (head.ends_with("\r\n\r\n")) {
      // Only a complete head is recorded; a request cut off midway leaves `seen` as it was.
      seen += head;
      co_return true;
    }
  }
  co_return false;
}

struct Scripted {
  std::string first;   // the answer to the first request
  std::string second;  // the answer to a second one; empty: close instead
  // Differs from second_timed when the server closes after reading the second request: the request
  // was sent, yet the first duration is the result.
  bool second_request_sent;
  bool second_timed;  // the result is the second exchange's time
};

// `start` an hour back: a result under an hour can only be the second
// exchange's own time, one of an hour or more the first duration.
TEST(PingExchange, ScriptedServers) {
  // Some second answers are a bare status line on a stream that stays open, so those rows pass
  // only if the measurement ends without waiting for the headers. "+5" counts as a known length,
  // while "-5" and a space before the colon do not, so no second request follows them.
  const Scripted cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", true, true},
      {"HTTP/1.1 204\r\n\r\n", "", false, false},  // the token takes the CR LF: length unknown
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "", false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", "", false, false},
      {"HTTP/1.1 204 No Content\r\nconnection: CLOSE\r\n\r\n", "", false, false},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", true, false},  // closes after the first
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 500 Oops\r\n", true, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [client, server] = make_pipe_pair(io.get_executor());
    std::string seen;
    // Starts as an error, so a client that never stored its result fails the check below.
    Result<std::chrono::nanoseconds> result = Error(ErrorKind::other, "not run");
    // The coroutines refer to their lambda's captures, so both lambdas are named locals that
    // outlive the run, not temporaries.
    auto server_side = [&]() -> asio::awaitable<void> {
      if (!co_await read_request(server, seen)) co_return;
      co_await asio::async_write(server, asio::buffer(c.first), kTuple);
      // In rows without a second request, this read ends when the client closes its side.
      if (!co_await read_request(server, seen)) co_return;
      if (c.second.empty()) {
        server.close();
        co_return;
      }
      co_await asio::async_write(server, asio::buffer(c.second), kTuple);
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      result = co_await measure_on_stream(client, "probe.test",
                                          std::chrono::steady_clock::now() - std::chrono::hours(1));
      // Without this close the server could wait for another request forever, and the joined
      // coroutines would not complete.
      client.close();
    };
    auto done = asio::co_spawn(io, server_side() && client_side(), asio::use_future);
    // Returns as soon as no work is left; the ten seconds only bound a hang.
    io.run_for(std::chrono::seconds(10));
    // Polled with a zero wait: nothing runs `io` any more, so a blocking wait on an unfinished
    // future would never return.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.first;
    ASSERT_TRUE(result) << c.first << result.error();
    const std::string request = probe_request("probe.test");
    EXPECT_EQ(seen, c.second_request_sent ? request + request : request) << c.first;
    EXPECT_EQ(*result < std::chrono::hours(1), c.second_timed) << c.first;
  }
}

TEST(PingExchange, RequestTextAndEarlyEnd) {
  EXPECT_EQ(probe_request("h.test"),
            "GET /generate_204 HTTP/1.1\r\nHost: h.test\r\nConnection: keep-alive\r\n"
            "Accept: */*\r\n\r\n");
  asio::io_context io;
  auto [client, server] = make_pipe_pair(io.get_executor());
  std::string seen;
  Result<std::chrono::nanoseconds> result = Error(ErrorKind::other, "not run");
  auto server_side = [&]() -> asio::awaitable<void> {
    co_await read_request(server, seen);
    // A std::string leaves out the terminating NUL that a buffer over the literal would send. The
    // temporary lives until the whole co_await expression is done.
    co_await asio::async_write(server, asio::buffer(std::string("HTTP/1.1 204 No")), kTuple);
    server.close();
  };
  auto client_side = [&]() -> asio::awaitable<void> {
    result = co_await measure_on_stream(client, "h.test", std::chrono::steady_clock::now());
  };
  auto done = asio::co_spawn(io, server_side() && client_side(), asio::use_future);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_FALSE(result);
  // The stream ends inside the first status line, so there is no first duration to fall back to
  // and the error itself is the result.
  EXPECT_EQ(result.error().kind(), ErrorKind::unexpected_eof);
}

class PingDelay : public routing_test::RoutingFixture {
 protected:
  void SetUp() override {
    RoutingFixture::SetUp();
    write_rule("default.conf", "[Rule]\n");
    auto built = build(base_config());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `context`
    // unchecked.
    ASSERT_TRUE(built) << built.error();
    context = std::make_shared<const Context>(std::move(*built));
  }
  static OutboundConf line(std::uint16_t port) {
    auto conf = OutboundConf::from_settings_json(
        R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:)" +
        std::to_string(port) + R"("}}})");
    EXPECT_TRUE(conf);
    return std::move(*conf);
  }
  // `out` is passed on by reference, so a temporary from line() has to last while the probe runs;
  // it does, as the probe is driven inside this call.
  std::int32_t delay(const OutboundConf& out, Address probe, std::chrono::milliseconds limit) {
    auto f = asio::co_spawn(io, ping_delay_ms(context, out, std::move(probe), limit),
                            asio::use_future);
    // At most 400 slices of 50 ms, 20 s in all, twice the longest limit used here. Short slices
    // let the loop stop soon after the result is ready, even if other work is still pending on
    // `io`.
    for (int i = 0; i < 400 && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         ++i) {
      io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // -2 is no value the probe reports, so an unfinished run cannot pass for a failure (-1) or an
    // expired limit (0).
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get() : -2;
  }
  // Stores the chosen port in `port` and hands the process to the caller. With --pdeathsig the
  // kernel kills the proxy if the test process dies.
  std::unique_ptr<testing::PeerProcess> start_microsocks(std::uint16_t& port) {
    port = testing::free_loopback_port();
    auto p = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "microsocks", "-i",
                                 "127.0.0.1", "-p", std::to_string(port)},
        dir.file("microsocks.log"));
    // Probing before the proxy listens would be refused and read as -1.
    EXPECT_TRUE(testing::wait_tcp_port(port));
    return p;
  }

  // Shared by the probe and the tests' own sockets: running it in delay() also drives a pending
  // accept.
  asio::io_context io;
  std::shared_ptr<const Context> context;
};

TEST_F(PingDelay, RefusedLineGivesMinusOne) {
  // The connection to the proxy itself is refused, so the probe address plays no part.
  const auto dead = testing::free_loopback_port();
  EXPECT_EQ(delay(line(dead), *Address::from_str("127.0.0.1:80"), std::chrono::seconds(10)), -1);
}

// A probe server that accepts and never answers: the limit expires first.
// (The engine's limit is 10 s; a shorter one keeps the test quick.)
TEST_F(PingDelay, SilentServerGivesZeroAtTheLimit) {
  std::uint16_t socks_port = 0;
  auto microsocks = start_microsocks(socks_port);
  // Port 0 lets the system choose; the real number is read back from local_endpoint().
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted connection open. If it closed, the probe would see the stream end and
  // report a failure instead of reaching the limit.
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](boost::system::error_code) {});
  const auto probe = *Address::from_str("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  EXPECT_EQ(delay(line(socks_port), probe, std::chrono::milliseconds(500)), 0);
}

TEST_F(PingDelay, ThroughMicrosocksToNginx) {
  std::uint16_t socks_port = 0;
  auto microsocks = start_microsocks(socks_port);
  const auto nginx_port = testing::free_loopback_port();
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string d = dir.path().string();
  // Without a daemon or master process nginx stays the one process started here, so the kill
  // signal covers it.
  const std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
      "error_log " + d + "/nginx.err;\nevents { worker_connections 16; }\n"
      "http {\n  access_log " + d + "/access.log;\n  server {\n    listen 127.0.0.1:" +
      std::to_string(nginx_port) + ";\n    location = /generate_204 { return 204; }\n  }\n}\n";
  const std::string path = dir.write("nginx.conf", conf);
  testing::PeerProcess nginx({"setpriv", "--pdeathsig", "KILL", "/usr/sbin/nginx", "-p", d, "-c",
                              path},
                             d + "/nginx.out");
  ASSERT_TRUE(testing::wait_tcp_port(nginx_port));
  const auto probe = *Address::from_str("127.0.0.1:" + std::to_string(nginx_port));
  const auto ms = delay(line(socks_port), probe, std::chrono::seconds(10));
  // A loopback exchange can take under a millisecond and give 0, which is also the value for an
  // expired limit; the log check below tells the two apart.
  EXPECT_GE(ms, 0);
  // Both probe requests reached nginx on one connection.
  std::string log;
  // The log line may be written after the client has its answer, so poll for up to 5 s.
  for (int i = 0; i < 50; ++i) {
    log = testing::read_file_text(d + "/access.log");
    // The inner search finds the first entry and the outer one starts just past it. With no entry,
    // npos + 1 wraps to 0 and the outer search finds nothing either.
    if (log.find("generate_204", log.find("generate_204") + 1) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(log.find("generate_204", log.find("generate_204") + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace zorvik::ping
