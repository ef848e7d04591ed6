// The forwarder against origins of the test's own: the wait for an answer
// with a real client socket in front and a silent origin; a request sent
// again when a pooled connection turns out closed; heads larger than the
// usual 8 KiB, and answers instead of silent closes for heads too large; and
// the targets the proxy works out from CONNECT authorities and Host headers.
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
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

// An origin that serves every connection it accepts by a script: for each
// request head it reads (and the body its Content-Length announces) it asks
// `answer` with the connection's and the request's number; an empty answer
// closes the connection without a word. It records what it got.
class ScriptedOrigin {
 public:
  using Answer = std::function<std::optional<std::string>(int conn, int req)>;

  ScriptedOrigin(asio::io_context& io, Answer answer)
      : state_(std::make_shared<State>(io, std::move(answer))) {
    asio::co_spawn(io, accept_loop(state_), asio::detached);
  }
  ~ScriptedOrigin() {
    error_code ignored;
    state_->acceptor.close(ignored);
  }

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  // The request heads, one list per connection.
  const std::vector<std::vector<std::string>>& seen() const { return state_->seen; }

 private:
  // Shared with the origin's tasks, which may outlive it by a step.
  struct State {
    State(asio::io_context& io, Answer a)
        : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), answer(std::move(a)) {}
    asio::ip::tcp::acceptor acceptor;
    Answer answer;
    std::vector<std::vector<std::string>> seen;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, socket] = co_await st->acceptor.async_accept(kTuple);
      if (ec) co_return;
      const int conn = static_cast<int>(st->seen.size());
      st->seen.emplace_back();
      asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(socket), conn),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, asio::ip::tcp::socket s,
                                     int conn) {
    std::string in;
    for (int req = 0;; ++req) {
      auto [ec, n] = co_await asio::async_read_until(
          s, asio::dynamic_buffer(in, 1 << 20), "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string head = in.substr(0, n);
      in.erase(0, n);
      st->seen[conn].push_back(head);
      std::size_t body = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        body = std::stoul(head.substr(at + 16));
      }
      if (in.size() < body) {
        auto [bec, bn] = co_await asio::async_read(
            s, asio::dynamic_buffer(in), asio::transfer_exactly(body - in.size()), kTuple);
        if (bec) co_return;
      }
      in.erase(0, body);
      auto answer = st->answer(conn, req);
      if (!answer) co_return;  // closes without an answer
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(*answer), kTuple);
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> state_;
};

class ForwardTest : public SilentOrigin {
 protected:
  // Sends each request on one client connection of the proxy and reads each
  // answer; an answer that does not come is an empty optional, and ends the
  // exchange.
  std::vector<std::optional<bhttp::response<bhttp::string_body>>> exchange(
      const std::vector<std::string>& requests) {
    auto [app, side] = make_pipe_pair(io.get_executor());
    auto served = asio::co_spawn(
        io, serve_connection(shared, std::move(side), SocketAddr::v4({127, 0, 0, 1}, 1)),
        asio::use_future);
    std::vector<std::optional<bhttp::response<bhttp::string_body>>> out;
    auto client = [&]() -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      for (const auto& r : requests) {
        auto [wec, wn] = co_await asio::async_write(app, asio::buffer(r), kTuple);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.header_limit(1 << 20);
        auto [ec, n] = co_await bhttp::async_read(app, buf, parser, kTuple);
        if (wec || ec) {
          out.emplace_back();
          co_return;
        }
        out.emplace_back(parser.release());
      }
      app.close();
    };
    auto done = asio::co_spawn(io, client(), asio::use_future);
    EXPECT_TRUE(run_until(done, std::chrono::seconds(30)));
    EXPECT_TRUE(run_until(served, std::chrono::seconds(30)));
    return out;
  }

  static std::string get(std::uint16_t port, const std::string& path,
                         const std::string& extra = {}) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
  }
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The origin keeps the first connection after one answer, then closes it as
// the next request arrives (its keep-alive ran out just then): the pool's
// look at the idle connection cannot tell, so the request goes once more on
// a fresh connection. A request whose body has been taken from the client
// cannot be sent again: its client connection closes without an answer, and
// the origin never sees the request twice.
TEST_F(ForwardTest, RequestOnAPooledConnectionTheOriginClosedIsSentAgain) {
  struct Case {
    const char* name;
    bool with_body;
    bool answered;
    std::size_t connections;
  };
  const Case cases[] = {
      {"GET", false, true, 2},
      {"POST with a body", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOrigin origin(io, [](int conn, int req) -> std::optional<std::string> {
      if (conn == 0 && req > 0) return std::nullopt;
      return kOk;
    });
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const std::string second =
        c.with_body ? "POST http://" + host + "/form HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Length: 5\r\n\r\nhello"
                    : get(origin.port(), "/again");
    shared.client = std::make_shared<HttpClient>();
    auto got = exchange({get(origin.port(), "/first"), second});
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->body(), "ok");
    EXPECT_EQ(got[1].has_value(), c.answered);
    if (got[1]) {
      EXPECT_EQ(got[1]->result_int(), 200);
    }
    const auto& seen = origin.seen();
    ASSERT_EQ(seen.size(), c.connections);
    EXPECT_EQ(seen[0].size(), 2u) << "both requests went out on the pooled connection";
    if (c.connections > 1) {
      ASSERT_EQ(seen[1].size(), 1u);
      EXPECT_EQ(seen[1][0], seen[0][1]) << "the same request, sent again";
    }
  }
}

// Heads up to 64 KiB pass both ways (a large cookie, a large upstream
// header); a larger client head is answered 431 and the connection closed,
// a larger upstream head 502 (the client's connection may go on).
TEST_F(ForwardTest, LargeHeadsPassAndTooLargeOnesAreAnswered) {
  const std::string small = "s";
  const std::string big(40 * 1024, 'c');
  const std::string huge(70 * 1024, 'c');
  struct Case {
    const char* name;
    const std::string* cookie;
    const std::string* upstream_header;
    unsigned status;
    bool reached_origin;
  };
  const Case cases[] = {
      {"a 40 KiB cookie", &big, &small, 200, true},
      {"a 70 KiB cookie", &huge, &small, 431, false},
      {"a 40 KiB upstream header", &small, &big, 200, true},
      {"a 70 KiB upstream header", &small, &huge, 502, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOrigin origin(io, [&](int, int) -> std::optional<std::string> {
      return "HTTP/1.1 200 OK\r\nX-Big: " + *c.upstream_header +
             "\r\nContent-Length: 2\r\n\r\nok";
    });
    auto got = exchange({get(origin.port(), "/", "Cookie: " + *c.cookie + "\r\n")});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]) << "no answer";
    EXPECT_EQ(got[0]->result_int(), c.status);
    const auto& seen = origin.seen();
    EXPECT_EQ(!seen.empty(), c.reached_origin);
    if (c.status == 200) {
      EXPECT_EQ((*got[0])["X-Big"], *c.upstream_header);
      ASSERT_FALSE(seen.empty());
      EXPECT_NE(seen[0][0].find("Cookie: " + *c.cookie + "\r\n"), std::string::npos);
    } else if (c.status == 431) {
      // The rest of that head is never read: the connection ends.
      EXPECT_EQ((*got[0])[bhttp::field::connection], "close");
    }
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
