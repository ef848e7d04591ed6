// The TCP stream against Debian's ss-server (shadowsocks-libev), directly and behind
// obfs-server (simple-obfs, HTTP mode), relaying to an echo server the test runs on loopback.
#include "outbound/obfs/http.hpp"
#include "outbound/shadowsocks/interop_support.hpp"
#include "outbound/shadowsocks/tcp_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Depends only on the offset in the stream (17, 148, 28 and so on), so the writer and the reader
// work it out separately, and a lost or repeated byte puts what follows out of step.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 131 + 17) % 251); }

// Echoes every connection back until the peer ends it.
awaitable<void> echo_session(tcp::socket s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(
        asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Passes the end of the stream on to the other side; an error here no longer matters, as the
  // session is over.
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    // Closing the acceptor fails the pending accept, which is how this coroutine ends.
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(s)), asio::detached);
  }
}

// Writes `total` pattern bytes starting with a first write of `first` bytes, and reads back
// and checks the same number of bytes concurrently.
awaitable<void> exchange(AnyStream& s, std::size_t first, std::size_t total) {
  auto writer = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(std::max<std::size_t>(first, 256 * 1024));
    std::size_t sent = 0;
    bool first_done = false;
    // The second condition lets a `first` of 0 through once as an empty write before any data.
    // `first` must not exceed `total`, since only the later writes are cut to what is left.
    while (sent < total || !first_done) {
      const std::size_t n = first_done ? std::min(buf.size(), total - sent) : first;
      for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(sent + i);
      co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
      sent += n;
      first_done = true;
    }
  };
  auto reader = [&]() -> awaitable<void> {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::size_t got = 0;
    std::size_t bad = 0;
    while (got < total) {
      const std::size_t n = co_await s.async_read_some(
          asio::buffer(buf.data(), std::min(buf.size(), total - got)), use_awaitable);
      // Counts mismatches instead of asserting on each, so a stream out of step gives one failure
      // rather than a flood of them.
      for (std::size_t i = 0; i < n; ++i) bad += buf[i] != pattern_byte(got + i);
      got += n;
    }
    EXPECT_EQ(bad, 0u);
  };
  // Both directions have to run at once: the echo of 64 MiB does not fit in the socket buffers, so
  // a writer nobody reads for would stall. If one side throws, the other is cancelled and the
  // error reaches the test.
  co_await (writer() && reader());
}

struct Path {
  const char* name;
  const char* method;
  bool obfs;
  // 16,383 is 0x3FFF, the AEAD limit for one chunk; with the 7-byte IPv4 target in front of it,
  // 16,376 bytes fit and 7 go into a second chunk.
  std::size_t first;
  std::size_t total;
};

class SsServerTcp : public ::testing::TestWithParam<Path> {};

TEST_P(SsServerTcp, EchoIsByteExact) {
  const Path& p = GetParam();
  const std::string password = "interop-password";
  interop::SsServer server;
  ASSERT_TRUE(server.start(p.method, password)) << server.log();

  // obfs-server in front of ss-server.
  testing::TempDir dir;
  std::unique_ptr<testing::PeerProcess> obfs;
  // The port the client dials: ss-server itself, or obfs-server once that stands in front.
  std::uint16_t entry = server.port();
  if (p.obfs) {
    entry = testing::free_loopback_port();
    obfs = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(entry),
                                 "-r", "127.0.0.1:" + std::to_string(server.port()), "--obfs",
                                 "http", "-t", "10"},
        dir.file("obfs.log"));
    ASSERT_TRUE(testing::wait_tcp_port(entry));
  }

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t echo_port = acceptor.local_endpoint().port();
  asio::co_spawn(ioc, echo_server(acceptor), asio::detached);

  auto codec = ShadowsocksCodec::create(Address(SocketAddr::v4({127, 0, 0, 1}, entry)),
                                        p.method, password, {});
  ASSERT_TRUE(codec);
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        tcp::socket sock(ioc);
        co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), entry),
                                    use_awaitable);
        sock.set_option(tcp::no_delay(true));
        AnyStream base(std::move(sock));
        // The obfs layer goes under the Shadowsocks layer, so the HTTP wrapping is outermost on
        // the wire and obfs-server can take it off before it forwards to ss-server.
        if (p.obfs) base = obfs::ObfsHttpStream::wrap(std::move(base), {"www.example.com", "/"});
        auto s = ShadowsocksProxyStream::from_stream(
            std::move(base), *codec, Address(SocketAddr::v4({127, 0, 0, 1}, echo_port)));
        // value() throws if the stream could not be made, which ends up in `failure` like an error
        // of the exchange.
        co_await exchange(s.value(), p.first, p.total);
        acceptor.close();
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
        // Needed on failure as well: a pending accept would keep run_for() waiting for the full
        // 120 seconds.
        acceptor.close();
      });
  ioc.run_for(120s);
  ASSERT_TRUE(done) << "exchange did not finish in time\n" << server.log();
  // Rethrown here, outside the event loop, to turn it into a test failure with the server's log.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << server.log();
    }
  }
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. 64u << 20 is 67,108,864 bytes.
INSTANTIATE_TEST_SUITE_P(
    Paths, SsServerTcp,
    ::testing::Values(Path{"aes128_first20000", "aes-128-gcm", false, 20'000, 100'000},
                      Path{"aes256_first20000", "aes-256-gcm", false, 20'000, 100'000},
                      Path{"aes128_empty_first", "aes-128-gcm", false, 0, 50'000},
                      Path{"aes256_empty_first", "aes-256-gcm", false, 0, 50'000},
                      Path{"aes128_64MiB", "aes-128-gcm", false, 16'383, 64u << 20},
                      Path{"aes256_64MiB", "aes-256-gcm", false, 16'383, 64u << 20},
                      Path{"obfs_aes128_first20000", "aes-128-gcm", true, 20'000, 100'000},
                      Path{"obfs_aes256_empty_first", "aes-256-gcm", true, 0, 50'000},
                      Path{"obfs_aes256_64MiB", "aes-256-gcm", true, 16'383, 64u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::shadowsocks
