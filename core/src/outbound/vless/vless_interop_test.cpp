// The VLESS client against Debian's v2ray (VLESS inbound over TCP, and over TLS
// with a certificate from a test CA; freedom outbound) reaching an echo server of
// this process on 127.0.0.1.
#include "outbound/vless/vless.hpp"

#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace zorvik::vless {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Goes into the server's client list and, through parse_uuid, into the request header; v2ray
// admits the stream because both sides hold the same id.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Serves a single connection: it accepts once, echoes until a read or write fails, and does not
// accept again. A test can therefore run one echo exchange per spawned call.
asio::awaitable<void> echo_all(tcp::acceptor& acceptor) {
  auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
  if (ec) co_return;
  std::vector<std::uint8_t> buf(65536);
  // The round limit still covers the tests' 64 MiB as long as reads average at least 64 bytes
  // (2^26 bytes / 2^20 rounds). The usual exit is the read error that reports the peer's end of
  // stream.
  for (int i = 0; i < 1 << 20; ++i) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (rec) co_return;
    // The whole piece must be written before the next read, because both use `buf`.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                as_tuple(use_awaitable));
    if (wec) co_return;
  }
}

// v2ray with one VLESS inbound on a free port; `security` is "none" or "tls" (with the
// certificate and key in `dir`).
struct V2rayServer {
  // Held by reference, so the directory must outlive the server; the tests declare it first.
  testing::TempDir& dir;
  // Initialised before the constructor body runs, so the port is already known when the config
  // text is put together.
  std::uint16_t port = testing::free_loopback_port();
  std::unique_ptr<testing::PeerProcess> process;

  V2rayServer(testing::TempDir& d, bool tls) : dir(d) {
    // The file paths are pasted into the JSON without escaping, so they must hold no quote or
    // backslash.
    const std::string stream =
        tls ? R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                  dir.file("cert.pem") + R"(","keyFile":")" + dir.file("key.pem") + R"("}]}})"
            : std::string(R"({"network":"tcp"})");
    const std::string config = R"({"log":{"loglevel":"warning"},
      "inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) + R"(,"protocol":"vless",
        "settings":{"clients":[{"id":")" + kUuid + R"("}],"decryption":"none"},
        "streamSettings":)" + stream + R"(}],
      "outbounds":[{"protocol":"freedom"}]})";
    // This starts the process without waiting for it to listen; callers wait with wait_tcp_port
    // before they connect.
    process = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"v2ray", "-config", dir.write("config.json", config)},
        dir.file("v2ray.log"));
  }
  std::string log() const { return testing::read_file_text(dir.file("v2ray.log")); }
};

// TLS over the TCP stream, checked against the test CA, as an AnyStream.
asio::awaitable<Result<AnyStream>> tls_over(tcp::socket sock, std::string ca_file) {
  // The context may be local although the returned stream outlives it: the SSL object takes its
  // own reference to the underlying SSL_CTX.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code lec;
  ctx.load_verify_file(ca_file, lec);
  if (lec) co_return Error::from_code(lec);
  asio::ssl::stream<AnyStream> tls(AnyStream(std::move(sock)), ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
  // The line above merely sends the name to the server (SNI). This one makes verification compare
  // the certificate's name as well; without it any certificate signed by the test CA would pass,
  // whatever host it names.
  SSL_set1_host(tls.native_handle(), "localhost");
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return AnyStream(std::move(tls));
}

// Sends `total` patterned bytes through a VLESS stream to the echo server and checks every
// byte that comes back; the count received.
asio::awaitable<Result<std::size_t>> echo_through(std::uint16_t port, std::string ca_file,
                                                  Address target, std::size_t total) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                           as_tuple(use_awaitable));
  if (cec) co_return Error::from_code(cec);
  // A placeholder, since both branches below assign `inner`; this error does not reach the caller.
  Result<AnyStream> inner = Error(ErrorKind::other);
  // An empty CA path selects plain TCP.
  if (ca_file.empty()) {
    inner = AnyStream(std::move(sock));
  } else {
    inner = co_await tls_over(std::move(sock), ca_file);
  }
  if (!inner) co_return inner.error();
  auto id = parse_uuid(kUuid);
  if (!id) co_return id.error();
  auto s = VlessProxyStream::create(std::move(*inner), *id, target, SocketAddr(), true);
  if (!s) co_return s.error();
  // Both lambdas are coroutines that reach the locals through their closure, so the closures are
  // kept as named variables that live until both have finished.
  auto writer = [&]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> chunk(1 << 16);
    // Chunks go out whole, so `total` should be a multiple of 65536 for the counts to agree: 64
    // MiB is 1024 rounds, while a total of 1 would still send 65536 bytes.
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      // Each byte is bits 13 to 20 of its stream offset times the multiplier, so a lost, repeated
      // or reordered stretch shows up as a mismatch. Offset 0 gives 0; offset 1 gives 2654435761
      // >> 13 = 324027, whose low byte is 187. The pattern repeats every 2 MiB.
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
        // Computed from the absolute offset and not from the position in `buf`, because reads need
        // not line up with the writer's chunks.
        const auto want = static_cast<std::uint8_t>((got + i) * 2654435761u >> 13);
        if (buf[i] != want)
          co_return Error(ErrorKind::invalid_data, "mismatch at " + std::to_string(got + i));
      }
      got += n;
    }
    co_return got;
  };
  // The two sides must run at the same time: with nobody reading, the echoed data would fill the
  // buffers along the path and block the writer. Errors come back as values, not exceptions, so a
  // failure on one side does not cancel the other; the step's time limit ends a side that is left
  // waiting.
  auto both = co_await (writer() && reader());
  if (!std::get<0>(both)) co_return std::get<0>(both).error();
  co_return std::get<1>(both);
}

TEST(VlessInterop, V2rayCarries64MiBByteExact) {
  asio::io_context io;
  // Port 0 lets the system pick a free one; local_endpoint() then supplies the real target
  // address.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Nothing is accepted yet: the coroutine advances only while run_step drives `io`.
  asio::co_spawn(io, echo_all(acceptor), asio::detached);

  testing::TempDir dir;
  V2rayServer v2ray(dir, false);
  const std::uint16_t port = v2ray.port;
  ASSERT_TRUE(testing::wait_tcp_port(port)) << v2ray.log();

  const std::size_t total = 64u << 20;
  auto result = testing::run_step(
      io, echo_through(port, "", Address(acceptor.local_endpoint()), total), std::chrono::seconds(110));
  // Two layers to check: the outer value says that the step finished in time, the inner one
  // whether the exchange itself succeeded.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error() << v2ray.log();
  EXPECT_EQ(**result, total);

  // A wrong user id: v2ray closes the connection without a response header.
  auto refused = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    // The closure is a temporary that lasts to the end of the run_step statement, which is long
    // enough for the captured references.
    tcp::socket sock(io);
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                as_tuple(use_awaitable));
    auto s = VlessProxyStream::create(AnyStream(std::move(sock)), Uuid{},
                                      Address(acceptor.local_endpoint()), SocketAddr(), true);
    co_await asio::async_write(*s, asio::buffer("hello", 5), as_tuple(use_awaitable));
    char buf[8];
    // The write can succeed before the server has judged the id, so the refusal is looked for on
    // the read.
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return to_error(ec);
    co_return n;
  }());
  ASSERT_TRUE(refused.has_value());
  // The kind is left open, as a closed connection may show up as a truncated response or as a
  // reset.
  ASSERT_FALSE(refused->has_value());
}

TEST(VlessInterop, V2rayOverTlsCarries64MiBByteExact) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_all(acceptor), asio::detached);

  testing::TempDir dir;
  // Must come before the server is built, whose config names the certificate and key files in
  // `dir`.
  ASSERT_TRUE(testing::make_test_ca(dir));
  V2rayServer v2ray(dir, true);
  ASSERT_TRUE(testing::wait_tcp_port(v2ray.port)) << v2ray.log();

  const std::size_t total = 64u << 20;
  auto result = testing::run_step(io,
                                  echo_through(v2ray.port, dir.file("ca.pem"),
                                               Address(acceptor.local_endpoint()), total),
                                  std::chrono::seconds(110));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error() << v2ray.log();
  EXPECT_EQ(**result, total);

  // A certificate from another CA is refused by the TLS layer beneath, before any VLESS byte.
  testing::TempDir other;
  ASSERT_TRUE(testing::make_test_ca(other));
  // The server still presents the certificate from `dir` while the client trusts just the CA in
  // `other`. The handshake fails inside tls_over, so it does not matter that echo_all has already
  // served its one connection.
  auto refused = testing::run_step(io, echo_through(v2ray.port, other.file("ca.pem"),
                                                    Address(acceptor.local_endpoint()), 1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
}

}  // namespace
}  // namespace zorvik::vless
