// The QUIC client and its HTTP/3 against real servers: ngtcp2's example
// server (gtlsserver) and Caddy.
#include "relay/quic/connection.hpp"
#include "relay/quic/endpoint.hpp"
#include "relay/tls/tls_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>

namespace zorvik::quic {
namespace {

namespace asio = boost::asio;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

using ScopedCaTrust = tls::testing::ScopedTrust;

// A complete response, gathered by fetch() so that tests can compare status and body at once.
struct Fetched {
  unsigned status = 0;
  std::string body;
};

asio::awaitable<Result<Connection, ConnectError>> dial(std::uint16_t port, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, asio::ip::udp::v4());
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  const SocketAddr server(asio::ip::make_address("127.0.0.1"), port);
  // release() detaches the descriptor from `s`, leaving UniqueFd as its only owner; otherwise both
  // would close it.
  auto ep = os_socket_endpoint(ex, sys::UniqueFd(s.release()), server, std::nullopt);
  if (!ep) co_return ConnectError{ConnectStage::config, ep.error().to_string()};
  ConnectOptions options;
  options.server_name = std::move(name);
  options.alpn = {"h3"};
  co_return co_await Connection::connect(std::move(*ep), std::move(options), nullptr);
}

// The four pseudo-headers come first because HTTP/3 requires them ahead of the regular fields.
HeaderList request_head(const std::string& method, const std::string& authority,
                        const std::string& path) {
  return {{":method", method}, {":scheme", "https"}, {":authority", authority},
          {":path", path}, {"user-agent", "zorvik-test"}};
}

// With `early_answer_ok`, a server that answers before it has read the whole
// body (and stops the upload) still gives its answer.
asio::awaitable<Result<Fetched>> fetch(const Connection& conn, std::string method,
                                       std::string authority, std::string path,
                                       std::string body = {}, bool early_answer_ok = false) {
  // (Built outside the coroutine: GCC 12 destroys a braced list in a coroutine twice.)
  HeaderList head = request_head(method, authority, path);
  auto halves = co_await conn.open_request(std::move(head));
  if (!halves) co_return halves.error();
  auto& [send, recv] = *halves;
  // Uploads in slices of 16 KiB, so a body of 1 MiB takes 64 calls. With an empty body the loop is
  // skipped and finish() ends the request right after its headers.
  for (std::size_t off = 0; off < body.size(); off += 16384) {
    const auto n = std::min<std::size_t>(16384, body.size() - off);
    auto r = co_await send.send_data(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()) + off, n));
    if (!r && !early_answer_ok) co_return r.error();
    // The server has stopped reading, yet its answer may still be there to read, so the upload
    // ends without an error. finish() may then fail for the same reason and is excused below in
    // the same way.
    if (!r) break;
  }
  if (auto r = co_await send.finish(); !r && !early_answer_ok) co_return r.error();
  auto head_r = co_await recv.read_response();
  if (!head_r) co_return head_r.error();
  Fetched out;
  out.status = head_r->status;
  for (;;) {
    auto chunk = co_await recv.recv_data();
    if (!chunk) co_return chunk.error();
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    out.body.append(chunk->begin(), chunk->end());
  }
  co_return out;
}

// Repeatable text that shows misplaced data. With i * 7 alone the letters would repeat every 26
// bytes; i / 997 shifts them by one more letter every 997 bytes. It starts "aho", and at index 997
// gives 6980 % 26 = 12, an "m" where the plain pattern would have "l".
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  return s;
}

// Holds what the tests share: a temporary directory with certificates and a document root, one
// server process and its port. A test starts the server it wants, trusts the test CA with
// ScopedCaTrust and then dials port_. Members are destroyed in reverse order, so peer_ goes before
// the directory it serves from.
class QuicInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zorvik::testing::make_test_ca(dir_));
    std::filesystem::create_directories(dir_.path() / "htdocs");
    dir_.write("htdocs/hello.txt", "hello over h3\n");
    // 307217 bytes: large enough to need many packets, and the odd 17 keeps the end off any round
    // block boundary.
    big_ = pattern(300 * 1024 + 17);
    dir_.write("htdocs/big.bin", big_);
  }

  // `extra` options go in front of the positional arguments: address, port, key, certificate. Only
  // the process start is checked, not that the port is open; UdpPath passes over the
  // connection-refused error that a packet sent too early can cause.
  void start_gtlsserver(const std::vector<std::string>& extra = {}) {
    port_ = zorvik::testing::free_loopback_port(SOCK_DGRAM);
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", dir_.file("htdocs")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), dir_.file("key.pem"),
                             dir_.file("cert.pem")});
    peer_ = std::make_unique<PeerProcess>(argv);
    ASSERT_TRUE(peer_->started());
  }

  // Serves the same files as the other server, plus /upload, which gives a fixed answer and allows
  // 4 MB, well above the 1 MiB the test posts. Automatic HTTPS and the admin endpoint are off, so
  // it runs on the test certificate alone.
  void start_caddy() {
    port_ = zorvik::testing::free_loopback_port(SOCK_DGRAM);
    const std::string conf = dir_.write(
        "Caddyfile",
        "{\n  admin off\n  auto_https off\n  servers {\n    protocols h1 h2 "
        "h3\n  }\n}\nhttps://localhost:" + std::to_string(port_) + ", https://127.0.0.1:" +
            std::to_string(port_) + " {\n  tls " + dir_.file("cert.pem") + " " +
            dir_.file("key.pem") + "\n  root * " + dir_.file("htdocs") +
            "\n  route /upload {\n    request_body {\n      max_size 4MB\n    }\n    respond "
            "\"uploaded\" 200\n  }\n  file_server\n}\n");
    const std::string home = dir_.path().string();
    // The home and XDG directories point into the temporary directory, so Caddy keeps its state
    // there and not in the user's own.
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
        "XDG_CONFIG_HOME=" + home + "/config", "caddy", "run", "--config", conf, "--adapter",
        "caddyfile"});
    ASSERT_TRUE(peer_->started());
    // HTTP/1.1 and HTTP/2 are enabled beside HTTP/3, so Caddy also listens on TCP at the same port
    // number, and that can be probed. Its output is printed if it never comes up.
    ASSERT_TRUE(zorvik::testing::wait_tcp_port(port_)) << peer_->output();
  }

  std::string ca() const { return zorvik::testing::read_file_text(dir_.file("ca.pem")); }

  TempDir dir_;
  std::string big_;
  std::uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> peer_;
  asio::io_context io_{1};
};

// Four requests in turn over a single connection, which has to be open still at the end; a 404 or
// a large upload must not end it.
TEST_F(QuicInterop, GtlsserverGetPostAndNotFound) {
  // An ASSERT inside a helper only leaves the helper. This wrapper stops the test too, so it does
  // not go on to dial a server that is not there.
  ASSERT_NO_FATAL_FAILURE(start_gtlsserver());
  ScopedCaTrust trust(ca());
  zorvik::testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(port_, "localhost");
    CO_ASSERT_TRUE(conn) << conn.error().text;
    const std::string authority = "localhost:" + std::to_string(port_);

    auto hello = co_await fetch(*conn, "GET", authority, "/hello.txt");
    CO_ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->status, 200u);
    EXPECT_EQ(hello->body, "hello over h3\n");

    auto big = co_await fetch(*conn, "GET", authority, "/big.bin");
    CO_ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status, 200u);
    EXPECT_TRUE(big->body == big_) << big->body.size();

    auto missing = co_await fetch(*conn, "GET", authority, "/missing");
    CO_ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404u);

    // The early-answer allowance is left off, so the whole upload of 1 MiB has to be accepted.
    // This server answers a POST to a file with that file.
    auto post = co_await fetch(*conn, "POST", authority, "/hello.txt", pattern(1024 * 1024));
    CO_ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->status, 200u);
    EXPECT_EQ(post->body, "hello over h3\n");
    EXPECT_FALSE(conn->is_closed());
  });
}

// The server drops a tenth of the packets in each direction. The large download and the large
// upload put the bulk of the data on each direction once, so lost data has to be recovered by both
// the client and the server. Retransmission takes time, hence the explicit limit of 100 seconds.
TEST_F(QuicInterop, GtlsserverWithPacketLossStillCompletes) {
  ASSERT_NO_FATAL_FAILURE(start_gtlsserver({"--tx-loss=0.1", "--rx-loss=0.1"}));
  ScopedCaTrust trust(ca());
  zorvik::testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(port_, "localhost");
    CO_ASSERT_TRUE(conn) << conn.error().text;
    const std::string authority = "localhost:" + std::to_string(port_);
    auto big = co_await fetch(*conn, "GET", authority, "/big.bin");
    CO_ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->body == big_) << big->body.size();
    auto post = co_await fetch(*conn, "POST", authority, "/hello.txt", pattern(1024 * 1024));
    CO_ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->status, 200u);
  }, std::chrono::seconds(100));
}

// Varies one condition at a time: a name the certificate holds, a name it does not hold, and a
// right name whose CA is not trusted. Both refusals must come from the handshake with a
// certificate error, so a timeout or a failed socket cannot pass for a successful check.
TEST_F(QuicInterop, ServerNameAndRootChecks) {
  ASSERT_NO_FATAL_FAILURE(start_gtlsserver());
  struct Case {
    const char* name;
    bool trust_ca;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},  // the certificate names the address too
      {"wrong.example", true, false},
      {"localhost", false, false},  // public roots only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCaTrust trust(c.trust_ca ? ca()
                                   : zorvik::testing::read_file_text(
                                         "/etc/ssl/certs/ca-certificates.crt"));
    // A new loop for each case, so nothing left over from the connection before can run in this
    // one.
    asio::io_context io;
    zorvik::testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await dial(port_, c.name);
      if (c.ok) {
        EXPECT_TRUE(conn) << conn.error().text;
        co_return;
      }
      CO_ASSERT_TRUE(!conn);
      EXPECT_EQ(conn.error().stage, ConnectStage::handshake);
      EXPECT_NE(conn.error().text.find("certificate verify failed"), std::string::npos)
          << conn.error().text;
    });
  }
}

// The same requests as for the other server, except that the upload goes to a route that may
// answer before it has read the body. fetch() is told to accept that, so a stopped upload counts
// as success as long as the answer arrives.
TEST_F(QuicInterop, CaddyGetPostAndNotFound) {
  ASSERT_NO_FATAL_FAILURE(start_caddy());
  ScopedCaTrust trust(ca());
  zorvik::testing::run_coro(io_, [&]() -> asio::awaitable<void> {
    // Caddy picks its certificate by the server name, so one is sent.
    auto conn = co_await dial(port_, "localhost");
    CO_ASSERT_TRUE(conn) << conn.error().text << "\n" << peer_->output();
    const std::string authority = "localhost:" + std::to_string(port_);

    auto hello = co_await fetch(*conn, "GET", authority, "/hello.txt");
    CO_ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->status, 200u);
    EXPECT_EQ(hello->body, "hello over h3\n");

    auto big = co_await fetch(*conn, "GET", authority, "/big.bin");
    CO_ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->body == big_) << big->body.size();

    auto missing = co_await fetch(*conn, "GET", authority, "/missing");
    CO_ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404u);

    // Caddy's `respond` answers without waiting for the body.
    auto post = co_await fetch(*conn, "POST", authority, "/upload", pattern(1024 * 1024), true);
    CO_ASSERT_TRUE(post) << post.error();
    EXPECT_EQ(post->status, 200u);
    EXPECT_EQ(post->body, "uploaded");
  });
  // Caddy's access to the upload and files went over HTTP/3 (no TCP client here).
}

}  // namespace
}  // namespace zorvik::quic
