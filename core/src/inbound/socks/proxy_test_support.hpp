// Shared by the proxy server tests: a routing context over a scratch rule
// folder and a local unbound (zone "test."), the SOCKS and HTTP servers on
// 127.0.0.1 port 0 served by a background io_context (or, when `loops` is set
// before start_servers, accepted by the first of those event loops and dealt
// out to all of them, as the engine does), and helpers to talk to them with
// raw sockets.
#pragma once

#include "app/routing_test_support.hpp"
#include "common/io/event_loops.hpp"
#include "inbound/http/http_proxy.hpp"
#include "inbound/socks/socks_server.hpp"
#include "outbound/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

namespace zorvik::proxy_test {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

class ServersFixture : public routing_test::RoutingFixture {
 protected:
  // Rules: names under blocked.test and 127.0.0.2 are refused; mode 2 sends
  // everything else direct, mode 1 through the outbound.
  void start_servers(const std::vector<std::string>& zone = {"origin.test. 300 IN A 127.0.0.1"}) {
    unbound = std::make_unique<routing_test::LocalUnbound>(dir, zone);
    ASSERT_TRUE(unbound->ready);
    write_rule("default.conf",
               "[Rule]\nDOMAIN-SUFFIX,blocked.test,REJECT\nIP-CIDR,127.0.0.2/32,REJECT\n");
    auto c = base_config();
    c.dns.platform = config::DnsPair{.secure = unbound->upstream(), .bare = unbound->upstream()};
    c.ctl.proxy_mode = 2;
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    context = std::make_shared<const Context>(std::move(*built));
    outbounds = std::make_shared<OutboundManager>();

    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    auto bind = [&]() -> std::optional<Result<sys::TcpListener>> {
      auto op = sys::TcpListener::bind_with_opts(any, sys::ListenOptions::engine_defaults());
      if (!loops) return testing::run_step(server_io, std::move(op));
      auto done = std::make_shared<std::promise<Result<sys::TcpListener>>>();
      auto f = done->get_future();
      asio::co_spawn(
          loops->executor(0),
          [done, op = std::move(op)]() mutable -> asio::awaitable<void> {
            done->set_value(co_await std::move(op));
          },
          asio::detached);
      if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
      return f.get();
    };
    auto socks_l = bind();
    auto http_l = bind();
    ASSERT_TRUE(socks_l && *socks_l && http_l && *http_l);
    socks::SocksShared shared;
    shared.context = context;
    shared.outbounds = outbounds;
    socks_port = (*socks_l)->local_addr()->port();
    shared.udp_relay_addr = SocketAddr::v4({127, 0, 0, 1}, socks_port);
    http_port = (*http_l)->local_addr()->port();
    socks_server = std::make_unique<socks::SocksTcpServer>(std::move(**socks_l), shared);
    http_server = std::make_unique<http::Http>(std::move(**http_l), context, outbounds);
    if (loops) {
      asio::co_spawn(loops->executor(0), socks_server->run(), asio::detached);
      asio::co_spawn(loops->executor(0), http_server->run(), asio::detached);
      return;
    }
    asio::co_spawn(server_io, socks_server->run(), asio::detached);
    asio::co_spawn(server_io, http_server->run(), asio::detached);
    runner = std::thread([this] { server_io.run(); });
  }

  // A SOCKS5 outbound whose relay is 127.0.0.1:port.
  void select_socks5_outbound(std::uint16_t port) {
    const std::string text = R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:)" +
                             std::to_string(port) + R"("}}})";
    auto conf = OutboundConf::from_settings_json(text);
    ASSERT_TRUE(conf);
    outbounds->store("line", std::move(*conf));
  }

  void TearDown() override {
    server_io.stop();
    if (runner.joinable()) runner.join();
    if (loops) loops->shutdown();
    http_server.reset();
    socks_server.reset();
  }

  // A blocking client socket to one of the servers, with receive and send
  // time limits so that no read can hang the test.
  static int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void send_all(int fd, const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const auto n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Everything the server sends until it closes (or 5 s of silence).
  static Bytes read_to_end(int fd) {
    Bytes out;
    std::uint8_t buf[4096];
    for (int i = 0; i < 10000; ++i) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  static Bytes read_n(int fd, std::size_t want) {
    Bytes out;
    std::uint8_t buf[4096];
    while (out.size() < want) {
      const auto n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  std::unique_ptr<routing_test::LocalUnbound> unbound;
  std::shared_ptr<const Context> context;
  std::shared_ptr<OutboundManager> outbounds;
  asio::io_context server_io;
  std::unique_ptr<io::EventLoops> loops;
  std::unique_ptr<socks::SocksTcpServer> socks_server;
  std::unique_ptr<http::Http> http_server;
  std::thread runner;
  std::uint16_t socks_port = 0;
  std::uint16_t http_port = 0;
};

}  // namespace zorvik::proxy_test
