// The ShadowTLS client against an independent server (tests/peers/shadowtls)
// that relays the handshake to a real TLS server (openssl s_server in TLS 1.3,
// nginx in TLS 1.2) and the data to an echo server of this process or to
// v2ray's VLESS inbound. The handshake servers hold a certificate from a test
// CA that the engine's roots are extended with for the test.
#include "outbound/shadowtls/shadowtls.hpp"

#include "outbound/vless/vless.hpp"
#include "relay/tls/client_config.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace zorvik::shadowtls {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kPassword = "shadow-interop-password";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The test pattern: each byte follows from its position in the stream, so lost, repeated or
// reordered data shows up as a mismatch. The product is taken first, then shifted, and the low 8
// bits are kept: position 0 gives 0, position 1 gives 187.
std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i * 2654435761u >> 13); }

// Echoes every connection accepted on 127.0.0.1 until the io_context stops.
struct EchoServer {
  tcp::acceptor acceptor;
  // Port 0 lets the system pick a free port, which port() reads back. The accept loop starts once
  // `io` runs and uses this object's acceptor, so the object must stay in place while `io` is
  // running.
  explicit EchoServer(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_loop() {
    for (int i = 0; i < 1000; ++i) {
      auto [ec, s] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long echo does not hold up the next accept.
      // The socket moves into that coroutine, which needs nothing of the EchoServer afterwards.
      asio::co_spawn(acceptor.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (int i = 0; i < 1 << 20; ++i) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      // The peer's end of stream arrives here as an error too. Everything read before it has been
      // written back by then, so shutting down the sending side below passes the end on after the
      // last echoed byte.
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), as_tuple(use_awaitable));
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// The test CA's roots on top of the engine's for the test's life.
struct TrustTestCa {
  // The settings replace_trust handed back, kept so that the destructor can put them in place
  // again. The change is not tied to one connection, so the object must live until the handshakes
  // under test are over.
  std::shared_ptr<const tls::TrustSettings> previous;
  explicit TrustTestCa(const testing::TempDir& dir) {
    auto roots = tls::RootStore::builtin()->with_extra_pem(testing::read_file_text(dir.file("ca.pem")));
    EXPECT_TRUE(roots);
    auto trust = std::make_shared<tls::TrustSettings>();
    // EXPECT_TRUE above does not stop the constructor, so a CA file that failed to load must not
    // be dereferenced; the built-in roots stand in and the test is already marked as failed.
    trust->roots = roots ? *roots : tls::RootStore::builtin();
    previous = tls::replace_trust(std::move(trust));
  }
  ~TrustTestCa() { tls::replace_trust(previous); }
};

enum class Handshake { s_server_tls13, nginx_tls12 };

// A real TLS server for the handshake.
std::unique_ptr<testing::PeerProcess> start_handshake_server(const testing::TempDir& dir,
                                                             Handshake kind, std::uint16_t port) {
  std::vector<std::string> argv;
  // Either branch pins the server to one protocol version, so a case cannot pass by negotiating
  // the other one. Both use the certificate and key from `dir`, signed by that directory's test
  // CA.
  if (kind == Handshake::s_server_tls13) {
    argv = {"openssl", "s_server", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port),
            "-cert", dir.file("cert.pem"), "-key", dir.file("key.pem"), "-www", "-quiet"};
  } else {
    const std::string conf = dir.write(
        "nginx.conf",
        "daemon off; master_process off; worker_processes 1;\n"
        "pid " + dir.file("nginx.pid") + "; error_log " + dir.file("nginx.err") + ";\n"
        "events { worker_connections 256; }\n"
        "http { access_log off;\n"
        "  server { listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
        "    ssl_certificate " + dir.file("cert.pem") + "; ssl_certificate_key " +
        dir.file("key.pem") + ";\n"
        "    ssl_protocols TLSv1.2; return 204; } }\n");
    argv = {"/usr/sbin/nginx", "-p", dir.path().string(), "-c", conf};
  }
  auto p = std::make_unique<testing::PeerProcess>(std::move(argv));
  // Waits until the port accepts, because callers connect through it right away. A server that did
  // not start is reported with its output, and the process object is returned all the same.
  EXPECT_TRUE(testing::wait_tcp_port(port)) << p->output();
  return p;
}

// The ShadowTLS server; its port, and its log to check.
struct ShadowTlsPeer {
  std::unique_ptr<testing::PeerProcess> process;
  std::uint16_t port = 0;

  ShadowTlsPeer(const std::string& version, std::uint16_t handshake, std::uint16_t data,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{SHADOWTLS_PEER_PATH, "-version", version, "-password", kPassword,
                                  "-handshake", "127.0.0.1:" + std::to_string(handshake),
                                  "-data", "127.0.0.1:" + std::to_string(data)};
    // Extra arguments go last, after the fixed ones; the tests use them to make the server
    // misbehave or hold back data on purpose.
    argv.insert(argv.end(), extra.begin(), extra.end());
    process = std::make_unique<testing::PeerProcess>(std::move(argv));
    // The server chooses its own port and prints it, so the log may only be searched once that
    // line has appeared. Without a match `port` stays 0 and the expectation above has normally
    // failed already.
    EXPECT_TRUE(process->wait_for("LISTEN "));
    std::smatch m;
    const std::string out = process->output();
    if (std::regex_search(out, m, std::regex("LISTEN (\\d+)"))) port = std::stoi(m[1]);
  }
  std::string log() { return process->output(); }
};

asio::awaitable<Result<AnyStream>> connect_layer(std::uint16_t port, ShadowTlsConf conf) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          as_tuple(use_awaitable));
  if (ec) co_return Error::from_code(ec);
  // 15 seconds is less than the 30 to 90 seconds the tests give a whole step, so a hanging
  // handshake ends with the layer's own error. The layer is a local of this coroutine and
  // therefore outlives the wrap_stream call that reads its members.
  ShadowTlsLayer layer(std::move(conf), std::chrono::seconds(15));
  co_return co_await layer.wrap_stream(AnyStream(std::move(sock)));
}

// Writes the given sizes one write call each (a call may carry less than
// offered; the rest goes in the next) while reading the echo back and
// checking every byte.
asio::awaitable<Result<std::size_t>> exchange(AnyStream& s, std::vector<std::size_t> writes) {
  std::size_t total = 0;
  for (std::size_t w : writes) total += w;
  auto writer = [&]() -> asio::awaitable<Result<std::size_t>> {
    std::size_t sent = 0;
    std::vector<std::uint8_t> chunk;
    for (std::size_t w : writes) {
      // `first` forces one call even for size 0, so empty writes are really made. For 70000 bytes,
      // if the first call takes 65531, `left` becomes 4469 and the next chunk starts with the
      // pattern at `sent`, keeping the positions continuous.
      for (std::size_t left = w, first = 1; left > 0 || first; first = 0) {
        chunk.resize(left);
        for (std::size_t i = 0; i < left; ++i) chunk[i] = byte_at(sent + i);
        auto [ec, n] = co_await s.async_write_some(asio::buffer(chunk), as_tuple(use_awaitable));
        if (ec) co_return to_error(ec);
        sent += n;
        left -= n;
      }
    }
    co_return sent;
  };
  auto reader = [&]() -> asio::awaitable<Result<std::size_t>> {
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      // The bytes are checked and counted before `ec` is looked at, so data that comes together
      // with an error is not lost. The last read may also complete `total`, but an error with it
      // still fails the exchange.
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != byte_at(got + i)) {
          co_return Error(ErrorKind::invalid_data, "mismatch at " + std::to_string(got + i));
        }
      }
      got += n;
      if (ec) co_return to_error(ec);
    }
    co_return got;
  };
  // Both directions must run together: with megabytes to echo, writing everything before reading
  // could fill the buffers on the way and stall both ends. A failure returned as a Result is a
  // normal completion for &&, so it does not cancel the other side; both run to their end, and the
  // writer's error is reported ahead of the reader's.
  auto [w, r] = co_await (writer() && reader());
  if (!w) co_return w.error();
  co_return r;
}

// Sizes on and just past the record limits: 65531 is the most one v3 record carries and 65535 the
// v2 length limit, each followed by one byte more. Zeros at the start and in the middle try empty
// writes, and 3 << 20 is 3 MiB in one offer. The reader expects 3477963 bytes in total.
const std::vector<std::size_t> kWrites = {0, 1, 65531, 65532, 70000, 0, 3 << 20, 100, 65535, 65536};

TEST(ShadowTlsInterop, EchoesByteExactThroughTheServer) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_test_ca(dir));
  TrustTestCa trust(dir);
  struct Case {
    const char* name;
    std::string version;
    Handshake handshake;
    std::vector<std::string> peer_args;
  };
  const Case cases[] = {
      {"v3 over TLS 1.3", "v3", Handshake::s_server_tls13, {}},
      {"v2 over TLS 1.2", "v2", Handshake::nginx_tls12, {}},
      // The session tickets of the handshake server reach the client after
      // its handshake, ahead of the data: the finished session absorbs them.
      {"v2 over TLS 1.3", "v2", Handshake::s_server_tls13, {"-await-after-auth", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EchoServer echo(io);
    // The start order follows the ports: the echo server and the handshake server must have theirs
    // before the ShadowTLS server is started with both on its command line.
    const std::uint16_t hs_port = testing::free_loopback_port();
    auto hs = start_handshake_server(dir, c.handshake, hs_port);
    ShadowTlsPeer peer(c.version, hs_port, echo.port(), c.peer_args);
    // The v3 case passes no mode at all, so it also covers v3 being the default.
    const auto conf = ShadowTlsConf::create(kPassword, "localhost", {"http/1.1"},
                                            c.version == "v2" ? std::optional<std::string>("v2")
                                                              : std::nullopt);
    // The lambda is a temporary and the coroutine reaches its captures through it. That works
    // because the step runs inside this same full expression; storing the awaitable and running it
    // later would leave the captures dangling.
    auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
      auto s = co_await connect_layer(peer.port, conf);
      if (!s) co_return s.error();
      co_return co_await exchange(*s, kWrites);
    }(), std::chrono::seconds(90));
    // Two levels: `done` says whether the step gave a result at all, `*done` whether the exchange
    // succeeded. The first must hold before the second is read.
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << done->error() << "\n" << peer.log();
    // The echo alone would not show which protocol was spoken, so the server's log must name the
    // version too.
    EXPECT_NE(peer.log().find("DATA " + c.version), std::string::npos) << peer.log();
    EXPECT_EQ(peer.log().find("ERROR"), std::string::npos) << peer.log();
    std::smatch m;
    const std::string log = peer.log();
    if (!c.peer_args.empty() &&
        std::regex_search(log, m, std::regex("AUTH ok after record (\\d+) of (\\d+)"))) {
      // The prefix proved the bytes up to the handshake's end, not the later ones.
      EXPECT_LT(std::stoi(m[1]), std::stoi(m[2])) << log;
    } else if (!c.peer_args.empty()) {
      // Without the log line the comparison above would be skipped silently, so its absence counts
      // as a failure.
      ADD_FAILURE() << log;
    }
  }
}

// VLESS to v2ray's inbound over ShadowTLS v3, to an echo server.
TEST(ShadowTlsInterop, VlessOverV3) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_test_ca(dir));
  TrustTestCa trust(dir);
  asio::io_context io;
  EchoServer echo(io);
  const std::uint16_t v2ray_port = testing::free_loopback_port();
  testing::PeerProcess v2ray(
      {"v2ray", "-config", dir.write("v2ray.json", testing::v2ray_vless_config(v2ray_port, kUuid))});
  ASSERT_TRUE(testing::wait_tcp_port(v2ray_port)) << v2ray.output();
  const std::uint16_t hs_port = testing::free_loopback_port();
  auto hs = start_handshake_server(dir, Handshake::s_server_tls13, hs_port);
  // The server's data side is v2ray here, not the echo server. The bytes go from the client
  // through the ShadowTLS server to v2ray, which connects to `target`, the address carried in the
  // VLESS request.
  ShadowTlsPeer peer("v3", hs_port, v2ray_port);
  const Address target(asio::ip::make_address("127.0.0.1"), echo.port());
  const std::vector<std::size_t> writes = {1000, 70000, 1 << 20};
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    auto s = co_await connect_layer(peer.port, ShadowTlsConf::create(kPassword, "localhost", {}, "v3"));
    if (!s) co_return s.error();
    auto id = vless::parse_uuid(kUuid);
    if (!id) co_return id.error();
    // The ShadowTLS stream moves into the VLESS stream, so from here on all traffic must go
    // through `v`.
    auto v = vless::VlessProxyStream::create(std::move(*s), *id, target, SocketAddr(), true);
    if (!v) co_return v.error();
    co_return co_await exchange(*v, writes);
  }(), std::chrono::seconds(90));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << done->error() << "\n" << peer.log() << v2ray.output();
  EXPECT_EQ(peer.log().find("ERROR"), std::string::npos) << peer.log();
}

// Handshakes that must not give a stream; nothing is proxied.
TEST(ShadowTlsInterop, HandshakeFailuresCarryTheirTexts) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_test_ca(dir));
  // A second CA that signed none of the servers' certificates. Cases that trust it instead of
  // `dir` must fail at certificate verification.
  testing::TempDir other;
  ASSERT_TRUE(testing::make_test_ca(other));
  asio::io_context io;
  EchoServer echo(io);
  const std::uint16_t tls13 = testing::free_loopback_port();
  auto s_server = start_handshake_server(dir, Handshake::s_server_tls13, tls13);
  const std::uint16_t tls12 = testing::free_loopback_port();
  auto nginx = start_handshake_server(dir, Handshake::nginx_tls12, tls12);
  ShadowTlsPeer v3_peer("v3", tls13, echo.port());
  ShadowTlsPeer v3_over_12("v3", tls12, echo.port());
  ShadowTlsPeer v2_peer("v2", tls13, echo.port());
  tcp::acceptor closer(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // One connection for each of the two "closed at once" cases below; another case on this port
    // needs a higher bound.
    for (int i = 0; i < 2; ++i) {
      auto [ec, s] = co_await closer.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      // Takes the ClientHello record whole, then ends the stream: the client
      // meets the end while it waits for the server's first record.
      std::array<std::uint8_t, 5> header{};
      auto [hec, hn] = co_await asio::async_read(s, asio::buffer(header), as_tuple(use_awaitable));
      // Bytes 3 and 4 of a TLS record header are the body length, high byte first: 0x02 0x00 means
      // 512. Reading the body whole matters, since closing a TCP socket with unread data can send
      // a reset, and the v2 case expects an end of stream.
      std::vector<std::uint8_t> body(std::size_t{header[3]} << 8 | header[4]);
      auto [bec, bn] = co_await asio::async_read(s, asio::buffer(body), as_tuple(use_awaitable));
      s.shutdown(tcp::socket::shutdown_send);
    }
  }, asio::detached);

  const std::string err = "shadow tls  protocal innner err:";
  struct Case {
    const char* name;
    std::uint16_t port;
    const testing::TempDir* trusted;
    std::string password;
    std::string sni;
    std::optional<std::string> mode;
    std::string want;  // the text, or its start when it ends in '*'
  };
  const Case cases[] = {
      {"v3 to a plain TLS server", tls13, &dir, kPassword, "localhost", "v3", err + "V3 strict limit"},
      {"v3 with a wrong password", v3_peer.port, &dir, "wrong", "localhost", std::nullopt,
       err + "V3 strict limit"},
      // A server that cannot speak TLS 1.3 refuses this client's ClientHello
      // (which offers TLS 1.3 only) before any ServerHello.
      {"v3 relaying a TLS 1.2 server", v3_over_12.port, &dir, kPassword, "localhost", "v3",
       err + "hand shake failed"},
      {"v3 with a name the certificate lacks", v3_peer.port, &dir, kPassword, "other.test", "v3",
       err + "hand shake failed"},
      {"v3 with an unknown CA", v3_peer.port, &other, kPassword, "localhost", "v3",
       err + "hand shake failed"},
      {"v3 closed at once", closer.local_endpoint().port(), &dir, kPassword, "localhost", "v3",
       err + "hand shake failed"},
      {"v2 closed at once", closer.local_endpoint().port(), &dir, kPassword, "localhost", "v2",
       err + "v2 hand shake failed:unexpected eof"},
      {"v2 with an unknown CA", v2_peer.port, &other, kPassword, "localhost", "v2",
       err + "v2 hand shake failed:certificate verify failed*"},
      {"bad sni", v3_peer.port, &dir, kPassword, "local host", "v3", "not support protocal:sni wrong!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case and undone at the end of the loop body, so one case's CA does not
    // carry over into the next.
    TrustTestCa trust(*c.trusted);
    auto r = testing::run_step(
        io, connect_layer(c.port, ShadowTlsConf::create(c.password, c.sni, {}, c.mode)),
        std::chrono::seconds(30));
    ASSERT_TRUE(r);
    // A stream coming back is the failure here. It also guards the error() call below, which needs
    // a result that holds an error.
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::other);
    const std::string text = r->error().to_string();
    // The star itself is not compared: both texts are cut to the length before it, which leaves
    // the rest of the TLS library's message open.
    if (c.want.back() == '*') {
      EXPECT_EQ(text.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
  }
  // Comes from the wrong-password case, the only one that gives this server a password other than
  // its own. It shows the server noticed as well, not just the client.
  EXPECT_NE(v3_peer.log().find("AUTH fail"), std::string::npos) << v3_peer.log();
  // No connection got as far as the data phase.
  for (auto* p : {&v3_peer, &v3_over_12, &v2_peer}) {
    EXPECT_EQ(p->log().find("DATA"), std::string::npos) << p->log();
  }
}

// A record whose tag does not match must end the read with an error, not deliver its body. Records
// before it are good, so the reader may already have checked some bytes when the failure comes.
TEST(ShadowTlsInterop, ABadDataTagFailsTheRead) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::make_test_ca(dir));
  TrustTestCa trust(dir);
  asio::io_context io;
  EchoServer echo(io);
  const std::uint16_t hs_port = testing::free_loopback_port();
  auto hs = start_handshake_server(dir, Handshake::s_server_tls13, hs_port);
  // Records of at most 500 bytes: the echo of 2000 bytes comes back in
  // several, the second with a flipped tag bit.
  ShadowTlsPeer peer("v3", hs_port, echo.port(), {"-corrupt-tag", "2", "-chunk", "500"});
  // At 500 bytes a record the echo needs at least four, so a second record is sure to exist and
  // the reader is still waiting for data when it arrives.
  const std::vector<std::size_t> writes = {2000};
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    auto s = co_await connect_layer(peer.port, ShadowTlsConf::create(kPassword, "localhost", {}, {}));
    if (!s) co_return s.error();
    co_return co_await exchange(*s, writes);
  }(), std::chrono::seconds(60));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  // The text has to be checked along with the kind: a wrong byte found by exchange() is
  // invalid_data as well, but reads "mismatch at" and a position. This text comes from the
  // stream's error code by way of to_error.
  EXPECT_EQ(done->error().to_string(), "appdata verify failed");
  EXPECT_EQ(done->error().kind(), ErrorKind::invalid_data);
}

}  // namespace
}  // namespace zorvik::shadowtls
