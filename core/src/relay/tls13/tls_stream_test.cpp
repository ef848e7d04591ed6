// The TLS stream adapter and connector: interop with gnutls-serv in echo mode
// (X25519, P-256 through a HelloRetryRequest, a small record_size_limit),
// close_notify, and the handshake's failures (wrong name, silent server,
// server that hangs up). Bulk transfers both ways at once run against the
// Go peer of the REALITY tests.
#include "relay/tls13/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/peers/peer_process.hpp"

namespace zorvik::tls13 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using zorvik::testing::PeerProcess;
using zorvik::testing::run_coro;
using zorvik::testing::run_command;
using zorvik::testing::TempDir;

// Printable lines: gnutls-serv's echo mode works on text lines (a NUL ends
// its string and it waits for a line end).
Bytes pattern(std::size_t n, unsigned seed) {
  // A 32-bit xorshift state drives the output. Seed 7 starts it at 1401181144 (the product wraps
  // modulo 2^32, then 1 is added). A state of zero would stay zero and repeat one character.
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // x % 90 is 0..89, so characters run from '!' (33) to 'z' (122). A full line is 999 of them
    // plus a newline, and the last byte is a newline too: 67108864 bytes end in a complete line of
    // 864.
    b[i] = (i % 1000 == 999 || i + 1 == n) ? '\n' : static_cast<std::uint8_t>('!' + x % 90);
  }
  return b;
}

// Connects on the calling coroutine's executor. as_tuple makes a refused connection an error code
// instead of an exception, so callers get it as a failed Result; on success the socket moves into
// the AnyStream.
asio::awaitable<Result<AnyStream>> dial(int port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(),
                                        static_cast<unsigned short>(port)},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  co_return AnyStream(std::move(s));
}

// A test CA and a P-256 certificate for localhost, made once for all tests.
class GnutlsEcho : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string d = dir_->path().string();
    // The && chain stops at the first command that fails, and the tests assert ok_ before they
    // start a server. The last command needs -copy_extensions because openssl x509 -req otherwise
    // drops the request's subjectAltName, leaving a leaf without its DNS name.
    ok_ = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-days 2 -subj /CN=zorvik-test-ca -keyout " + d + "/ca.key -out " + d +
                      "/ca.pem") &&
          run_command("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + d +
                      "/leaf.key -out " + d + "/leaf.csr") &&
          run_command("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " +
                      d + "/ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + d +
                      "/leaf.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Starts gnutls-serv in echo mode with extra options; returns its port.
  int start_server(std::vector<std::string> extra) {
    int port = zorvik::testing::free_loopback_port();
    std::vector<std::string> argv = {"gnutls-serv", "--echo", "--crlf", "-a",
                                     "-p", std::to_string(port),
                                     "--x509certfile", dir_->file("leaf.pem"),
                                     "--x509keyfile", dir_->file("leaf.key")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The new process is constructed before the assignment destroys an earlier one. server_ stays
    // set even when the wait below fails and 0 is returned, so the caller can still print its
    // output.
    server_ = std::make_unique<PeerProcess>(argv);
    // It reports each family when bound; IPv6 comes last.
    if (!server_->wait_for("IPv6")) return 0;
    return port;
  }

  // Builds a new config on each call, so a test may change its copy, as the record_size_limit case
  // does, without affecting another connection.
  std::shared_ptr<ClientConfig> client_config() {
    auto store = trust_store_from_pem_file(dir_->file("ca.pem"));
    auto c = std::make_shared<ClientConfig>();
    if (store) c->certificate_policy = web_pki_policy(*store);
    return c;
  }

  // Static because SetUpTestSuite() runs before a fixture object exists. The server and io_context
  // below belong to one test's object instead.
  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
  std::unique_ptr<PeerProcess> server_;
  asio::io_context ioc_;
};

struct EchoCase {
  const char* name;
  std::vector<std::string> server_options;
  // group and hello_retry are the expected results of the negotiation, compared with the
  // connection after the handshake; they configure nothing.
  std::uint16_t group;
  bool hello_retry;
  std::size_t bytes;
  std::size_t max_record;  // the largest record content we may send
  bool offer_record_size_limit = false;
};

TEST_F(GnutlsEcho, TransfersByteExactBothWays) {
  ASSERT_TRUE(ok_) << "test certificates could not be made";
  const std::string tls13_only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  // The second server accepts P-256 alone, so the client's first key share does not fit and a
  // second ClientHello is needed. The third needs both sides: the server's --recordsize and the
  // client's offer of the extension.
  const std::vector<EchoCase> cases = {
      {"x25519", {"--priority=" + tls13_only}, kGroupX25519, false, 64u << 20, kMaxPlaintext},
      {"p256 after HelloRetryRequest",
       {"--priority=" + tls13_only + ":-GROUP-ALL:+GROUP-SECP256R1"},
       kGroupSecp256r1,
       true,
       4u << 20,
       kMaxPlaintext},
      {"small record_size_limit",
       {"--priority=" + tls13_only, "--recordsize=512"},
       kGroupX25519,
       false,
       1u << 20,
       512,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = start_server(c.server_options);
    ASSERT_NE(port, 0) << server_->output();
    asio::io_context ioc;
    run_coro(ioc, [&]() -> asio::awaitable<void> {
      auto tcp_stream = co_await dial(port);
      // gtest's ASSERT_* macros use a plain return, which a coroutine may not contain, hence the
      // CO_ASSERT_ forms in these lambdas.
      CO_ASSERT_TRUE(tcp_stream) << tcp_stream.error();
      auto config = client_config();
      if (c.offer_record_size_limit) config->extension_order.push_back(ext::record_size_limit);
      TlsConnector connector(config);
      auto stream = co_await connector.connect("localhost", std::move(*tcp_stream), 10s);
      CO_ASSERT_TRUE(stream) << stream.error() << "\n" << server_->output();
      // Points into *stream, so it must not be used after the stream is moved or destroyed.
      const TlsStream* tls = tls_stream_of(*stream);
      CO_ASSERT_TRUE(tls != nullptr);
      EXPECT_EQ(tls->connection().key_exchange_group(), c.group);
      EXPECT_EQ(tls->connection().hello_retry_requested(), c.hello_retry);
      // An upper bound, not an equality: in TLS 1.3 the negotiated limit also counts the content
      // type byte, so a limit of 512 leaves 511 for data.
      EXPECT_LE(tls->connection().send_record_limit(), c.max_record);

      // Writing and reading at once, as a proxy does.
      Bytes sent = pattern(c.bytes, 7);
      Bytes got(c.bytes);
      // The server echoes while it receives. Writing all 64 MiB before reading could fill the
      // buffers in both directions and leave each side waiting for the other.
      auto writer = [&]() -> asio::awaitable<error_code> {
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(sent),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return ec;
      };
      auto reader = [&]() -> asio::awaitable<error_code> {
        // async_read completes only when got is full or an error occurs, so an echo that ends
        // early shows up as an error code rather than just a mismatch.
        auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(got),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return ec;
      };
      // && waits for both and would cancel one if the other threw. Errors come back as values
      // here, so neither failure cancels the other side and both codes can be checked.
      auto [wec, rec] = co_await (writer() && reader());
      EXPECT_FALSE(wec) << wec.message();
      EXPECT_FALSE(rec) << rec.message() << (tls->error() ? tls->error()->to_string() : "");
      EXPECT_TRUE(sent == got) << "echoed bytes differ";

      auto [sec] = co_await stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(sec) << sec.message();
    }, 120s);
    // Ends this case's process before the next start_server(), which would otherwise construct the
    // new one while the old one still exists.
    server_.reset();
  }
}

TEST_F(GnutlsEcho, RefusesACertificateForAnotherName) {
  ASSERT_TRUE(ok_);
  int port = start_server({"--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3"});
  ASSERT_NE(port, 0) << server_->output();
  run_coro(ioc_, [&]() -> asio::awaitable<void> {
    auto tcp_stream = co_await dial(port);
    CO_ASSERT_TRUE(tcp_stream);
    TlsConnector connector(client_config());
    // The CA is the trusted one and the leaf names only localhost, so the requested name is what
    // makes this handshake fail.
    auto stream = co_await connector.connect("other.example", std::move(*tcp_stream), 10s);
    CO_ASSERT_TRUE(!stream);
    EXPECT_EQ(stream.error().kind(), ErrorKind::invalid_data);
    EXPECT_NE(stream.error().message().find("(bad_certificate)"), std::string::npos)
        << stream.error();
  });
}

// Servers that misbehave at the transport level: one that never answers,
// one that hangs up after reading the ClientHello.
TEST(TlsConnector, HandshakeFailsWithinItsTimeLimitOrOnHangUp) {
  struct Case {
    const char* name;
    bool hang_up;
    ErrorKind kind;
  };
  for (const Case& c : {Case{"silent", false, ErrorKind::timed_out},
                        Case{"hang up", true, ErrorKind::unexpected_eof}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    // Declared outside the server coroutine so that the silent case keeps its connection open
    // after that coroutine returns. A local socket would close there and turn the timeout into a
    // hang-up.
    tcp::socket accepted(ioc);
    run_coro(ioc, [&]() -> asio::awaitable<void> {
      int port = acceptor.local_endpoint().port();
      auto server = [&]() -> asio::awaitable<void> {
        auto [ec] = co_await acceptor.async_accept(accepted, asio::as_tuple(asio::use_awaitable));
        if (!ec && c.hang_up) {
          std::uint8_t buf[512];
          // Reads before closing because TCP may answer a close with unread data by a reset, while
          // this case expects an orderly end of file.
          co_await accepted.async_read_some(asio::buffer(buf),
                                            asio::as_tuple(asio::use_awaitable));
          accepted.close();
        }
      };
      auto client = [&]() -> asio::awaitable<Result<AnyStream>> {
        auto tcp_stream = co_await dial(port);
        if (!tcp_stream) co_return tcp_stream.error();
        auto config = std::make_shared<ClientConfig>();
        // Accepts any chain, but is not reached: neither server sends a byte, let alone a
        // certificate.
        config->certificate_policy = [](const CertificateChain&, std::string_view) {
          return Result<void>{};
        };
        TlsConnector connector(config);
        co_return co_await connector.connect("localhost", std::move(*tcp_stream), 300ms);
      };
      // The server's void result is dropped, so result is the client's alone. In the silent case
      // the server side finishes at once and the 300ms limit ends the wait.
      auto result = co_await (server() && client());
      CO_ASSERT_TRUE(!result);
      EXPECT_EQ(result.error().kind(), c.kind) << result.error();
    });
  }
}

}  // namespace
}  // namespace zorvik::tls13
