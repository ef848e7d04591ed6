// The VLESS client against Debian's v2ray (VLESS inbound over TCP, freedom
// outbound) reaching an echo server of this process on 127.0.0.1.
#include "outbound/vless/vless.hpp"

#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::vless {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

asio::awaitable<void> echo_all(tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
  if (ec) co_return;
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < 1 << 20; ++i) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (rec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                as_tuple(use_awaitable));
    if (wec) co_return;
  }
}

TEST(VlessInterop, V2rayCarries64MiBByteExact) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_all(acceptor), asio::detached);

  testing::TempDir dir;
  const std::uint16_t port = testing::free_loopback_port();
  const std::string config = R"({"log":{"loglevel":"warning"},
    "inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":"vless",
      "settings":{"clients":[{"id":")" + kUuid + R"("}],"decryption":"none"},
      "streamSettings":{"network":"tcp"}}],
    "outbounds":[{"protocol":"freedom"}]})";
  testing::PeerProcess v2ray({"v2ray", "-config", dir.write("config.json", config)},
                             dir.file("v2ray.log"));
  ASSERT_TRUE(testing::wait_tcp_port(port)) << testing::read_file_text(dir.file("v2ray.log"));

  const std::size_t total = 64u << 20;
  auto result = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             as_tuple(use_awaitable));
    if (cec) co_return Error::from_code(cec);
    auto id = parse_uuid(kUuid);
    if (!id) co_return id.error();
    auto s = VlessProxyStream::create(AnyStream(std::move(sock)), *id,
                                      Address(acceptor.local_endpoint()), SocketAddr(), true);
    if (!s) co_return s.error();
    auto writer = [&]() -> asio::awaitable<Result<std::size_t>> {
      std::vector<std::uint8_t> chunk(1 << 16);
      for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i)
          chunk[i] = static_cast<std::uint8_t>((sent + i) * 2654435761u >> 13);
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(chunk), as_tuple(use_awaitable));
        if (ec) co_return to_error(ec);
      }
      co_return total;
    };
    auto reader = [&]() -> asio::awaitable<Result<std::size_t>> {
      std::vector<std::uint8_t> buf(1 << 16);
      std::size_t got = 0;
      while (got < total) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) co_return to_error(ec);
        for (std::size_t i = 0; i < n; ++i) {
          const auto want = static_cast<std::uint8_t>((got + i) * 2654435761u >> 13);
          if (buf[i] != want)
            co_return Error(ErrorKind::invalid_data, "mismatch at " + std::to_string(got + i));
        }
        got += n;
      }
      co_return got;
    };
    auto both = co_await (writer() && reader());
    if (!std::get<0>(both)) co_return std::get<0>(both).error();
    co_return std::get<1>(both);
  }(), std::chrono::seconds(110));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error() << testing::read_file_text(dir.file("v2ray.log"));
  EXPECT_EQ(**result, total);

  // A wrong user id: v2ray closes the connection without a response header.
  auto refused = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    tcp::socket sock(io);
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                as_tuple(use_awaitable));
    auto s = VlessProxyStream::create(AnyStream(std::move(sock)), Uuid{},
                                      Address(acceptor.local_endpoint()), SocketAddr(), true);
    co_await asio::async_write(*s, asio::buffer("hello", 5), as_tuple(use_awaitable));
    char buf[8];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return to_error(ec);
    co_return n;
  }());
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
}

}  // namespace
}  // namespace zorvik::vless
