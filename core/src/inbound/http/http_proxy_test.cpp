// The forwarder's wait for an upstream answer, with a real client socket in
// front and an origin that takes the request and stays silent; and the
// targets the proxy works out from CONNECT authorities and Host headers.
#include "inbound/http/http_proxy.hpp"

#include "app/routing_test_support.hpp"
#include "common/io/pipe_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace zorvik::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;  // includes the directory's own descriptor, the same every time
}

struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

class SilentOrigin : public routing_test::RoutingFixture {
 protected:
  void SetUp() override {
    RoutingFixture::SetUp();
    auto c = base_config();
    c.ctl.proxy_mode = 2;  // every target direct
    write_rule("default.conf", "[Rule]\n");
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    shared.context = std::make_shared<const Context>(std::move(*built));
    shared.outbounds = std::make_shared<OutboundManager>();
    // A line is chosen, though every target here goes direct.
    auto line = OutboundConf::from_settings_json(
        R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})");
    ASSERT_TRUE(line);
    shared.outbounds->store("line", std::move(*line));
    shared.client = std::make_shared<HttpClient>();
  }

  void TearDown() override {
    shared = {};
    for (int i = 0; i < 200 && !io.stopped(); ++i) io.run_for(std::chrono::milliseconds(50));
    RoutingFixture::TearDown();
  }

  // Runs the loop until `f` is ready, at most `limit`.
  template <class T>
  bool run_until(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zorvik::testing::run_until(io, f, limit);
  }

  asio::io_context io;  // declared first: it outlives every stream made on it
  ProxyShared shared;
};

// A client whose forwarded request waits on a silent origin. A reset from
// the client ends the wait: the upstream connection is closed and the
// connection's task ends, leaving no descriptor behind. A client that only
// half-closed after its request still gets the late answer.
TEST_F(SilentOrigin, ClientThatGoesAwayEndsTheWaitForTheAnswer) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The loop's reactor opens its own descriptors on first use: count after.
  asio::ip::tcp::socket(io, asio::ip::tcp::v4()).close();
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "half-close, then read");
    const std::size_t at_start = open_descriptors();
    {
      const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
      asio::ip::tcp::acceptor front(io, loopback), origin(io, loopback);
      asio::ip::tcp::socket app(io), accepted(io), upstream(io);
      app.connect(front.local_endpoint());
      front.accept(accepted);
      auto served = asio::co_spawn(
          io, serve_connection(shared, AnyStream(std::move(accepted)),
                           SocketAddr::v4({127, 0, 0, 1}, 1)),
          asio::use_future);
      // After a failed check the connection may still be running: end it
      // (both peers gone) before the sockets its pending steps use go away.
      const AtExit cleanup{[&] {
        error_code ignored;
        app.close(ignored);
        upstream.close(ignored);
        origin.close(ignored);
        if (served.valid()) run_until(served);
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(50));
      }};
      const std::string port = std::to_string(origin.local_endpoint().port());
      const std::string request =
          "GET http://127.0.0.1:" + port + "/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
      asio::write(app, asio::buffer(request));
      if (!reset) app.shutdown(asio::socket_base::shutdown_send);
      // The origin takes the request and says nothing.
      auto head = asio::co_spawn(
          io,
          [&]() -> asio::awaitable<std::string> {
            co_await origin.async_accept(upstream, kTuple);
            std::string in;
            auto [ec, n] = co_await asio::async_read_until(upstream, asio::dynamic_buffer(in),
                                                           "\r\n\r\n", kTuple);
            in.resize(ec ? 0 : n);
            co_return in;
          },
          asio::use_future);
      ASSERT_TRUE(run_until(head));
      EXPECT_EQ(head.get(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");

      if (reset) {
        app.set_option(asio::socket_base::linger(true, 0));
        app.close();
        ASSERT_TRUE(run_until(served)) << "the connection outlived its client";
        // The upstream connection went with it.
        auto end = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<error_code> {
              char c;
              auto [ec, n] = co_await upstream.async_read_some(asio::buffer(&c, 1), kTuple);
              co_return ec;
            },
            asio::use_future);
        ASSERT_TRUE(run_until(end));
        EXPECT_EQ(end.get(), asio::error::eof);
      } else {
        // Nothing comes for a while; the client waits, and so does the proxy.
        run_until(served, std::chrono::milliseconds(300));
        ASSERT_NE(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        auto got = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::string> {
              co_await asio::async_write(upstream, asio::buffer(answer), kTuple);
              std::string in;
              co_await asio::async_read(app, asio::dynamic_buffer(in), kTuple);  // to the end
              co_return in;
            },
            asio::use_future);
        ASSERT_TRUE(run_until(got));
        const std::string text = got.get();
        EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
        EXPECT_TRUE(text.ends_with("\r\n\r\nhello")) << text;
        ASSERT_TRUE(run_until(served));
        // The answered upstream connection went back to the pool: that one
        // is no leak.
        shared.client = std::make_shared<HttpClient>();
      }
      upstream.close();
    }
    for (int i = 0; i < 50 && open_descriptors() != at_start; ++i) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(open_descriptors(), at_start);
  }
}

// Targets the proxy works out itself, each request on a connection of its
// own, every target direct: a CONNECT without a port goes to port 80 (with
// the bytes sent after the head), brackets around something that is not an
// IPv6 address get 400, and an origin-form request goes to the host and
// port of its Host header (without one: 400).
class DirectTargets : public SilentOrigin {
 protected:
  // Port 80 of the namespace's own loopback is free for the test.
  void SetUp() override {
    if (!testing::enter_own_network_namespace()) {
      GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    }
    SilentOrigin::SetUp();
  }

  // Sends `request` and returns the status line of the answer.
  std::string status_of(const std::string& request) {
    auto [app, side] = make_pipe_pair(io.get_executor());
    asio::co_spawn(io, serve_connection(shared, std::move(side), SocketAddr::v4({127, 0, 0, 1}, 1)),
                   asio::detached);
    auto line = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::string> {
          co_await asio::async_write(app, asio::buffer(request), kTuple);
          std::string in;
          auto [ec, n] = co_await asio::async_read_until(app, asio::dynamic_buffer(in), "\r\n", kTuple);
          co_return ec ? std::string("<no answer>") : in.substr(0, n - 2);
        },
        asio::use_future);
    if (!run_until(line)) return "<no answer in time>";
    pending_clients.push_back(std::move(app));  // the connection may go on (a tunnel)
    return line.get();
  }

  // Accepts one connection on `acceptor` and returns what arrives until `end`.
  std::future<std::string> take(asio::ip::tcp::acceptor& acceptor, std::string end,
                                std::string answer = "") {
    return asio::co_spawn(
        io,
        [&acceptor, end, answer, this]() -> asio::awaitable<std::string> {
          asio::ip::tcp::socket peer(io);
          co_await acceptor.async_accept(peer, kTuple);
          std::string in;
          auto [ec, n] = co_await asio::async_read_until(peer, asio::dynamic_buffer(in), end, kTuple);
          if (!answer.empty()) co_await asio::async_write(peer, asio::buffer(answer), kTuple);
          co_return ec ? std::string() : in.substr(0, n);
        },
        asio::use_future);
  }

  // The tunnels and connections still open end with their clients.
  void TearDown() override {
    for (auto& c : pending_clients) c.close();
    SilentOrigin::TearDown();
  }

  std::vector<AnyStream> pending_clients;
};

TEST_F(DirectTargets, PortDefaultsBracketsAndHostHeaders) {
  {
    SCOPED_TRACE("CONNECT without a port");
    asio::ip::tcp::acceptor http_port(io, {asio::ip::make_address("127.0.0.1"), 80});
    auto got = take(http_port, "hello");
    EXPECT_EQ(status_of("CONNECT 127.0.0.1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nhello"),
              "HTTP/1.1 200 OK");
    ASSERT_TRUE(run_until(got));
    EXPECT_EQ(got.get(), "hello");
  }
  for (const char* request : {"CONNECT [example.test]:443 HTTP/1.1\r\n\r\n",
                              "CONNECT [1.2.3.4]:443 HTTP/1.1\r\n\r\n",
                              "GET http://[example.test]/ HTTP/1.1\r\nHost: x\r\n\r\n",
                              "GET /a HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(status_of(request), "HTTP/1.1 400 Bad Request");
  }
  // Answers without a body (204, an empty 200, a HEAD answer) reach the
  // client as well as one with a body.
  struct Answer {
    const char* method;
    std::string response, status;
  };
  const Answer answers[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1 200 OK"},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content"},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(std::string("origin form with a Host port, answered ") + a.status + " to " +
                 a.method);
    asio::ip::tcp::acceptor origin(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(origin.local_endpoint().port());
    auto head = take(origin, "\r\n\r\n", a.response);
    EXPECT_EQ(status_of(std::string(a.method) + " /a/b?c=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                        "\r\n\r\n"),
              a.status);
    ASSERT_TRUE(run_until(head));
    EXPECT_EQ(head.get(), std::string(a.method) + " /a/b?c=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\n\r\n");
  }
}

}  // namespace
}  // namespace zorvik::http
