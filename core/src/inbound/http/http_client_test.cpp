// The upstream client: pool keys by scheme, server name and target; the
// trust anchors; HTTP/2 chosen by ALPN and shared across requests, HTTP/1.1
// over TLS otherwise, against nginx as the origin; a client that goes away
// cancels its HTTP/2 stream.
#include "inbound/http/http_client.hpp"

#include "app/routing_test_support.hpp"
#include "common/io/pipe_stream.hpp"
#include "inbound/http/header_rules.hpp"
#include "inbound/http/http_proxy.hpp"
#include "relay/tls/tls_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/pem.h>
#include <poll.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

namespace zorvik::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

TEST(UpstreamPoolKey, SchemeServerNameAndTargetMakeTheKey) {
  const Address target = Address::domain("example.test", 443);
  struct Case {
    std::string scheme, host;
    bool ok, tls;
    std::string server_name, error;
  };
  const Case cases[] = {
      {"", "example.test", true, false, "", ""},
      {"http", "example.test", true, false, "", ""},
      {"https", "example.test", true, true, "example.test", ""},
      {"https", "[::1]", true, true, "::1", ""},
      {"https", "127.0.0.1", true, true, "127.0.0.1", ""},
      {"ftp", "example.test", false, false, "", "invalid scheme"},
      {"https", "bad host!", false, false, "", "invalid dnsname \"bad host!\""},
  };
  for (const auto& c : cases) {
    auto key = HttpClient::key_for(c.scheme, c.host, target);
    ASSERT_EQ(key.has_value(), c.ok) << c.scheme << " " << c.host;
    if (!c.ok) {
      EXPECT_EQ(key.error().message(), c.error);
      EXPECT_EQ(key.error().kind(), ErrorKind::invalid_input);
      continue;
    }
    EXPECT_EQ(key->tls, c.tls);
    EXPECT_EQ(key->server_name, c.server_name);
  }
}

// A plain connection never serves an https request to the same host and
// port, and the other way round.
TEST(UpstreamPool, PlainAndTlsConnectionsNeverMix) {
  asio::io_context io;
  const Address target = Address::domain("example.test", 8080);
  auto plain = HttpClient::key_for("http", "example.test", target);
  auto tls = HttpClient::key_for("https", "example.test", target);
  ASSERT_TRUE(plain && tls);
  HttpClient client;
  auto [a, b] = make_pipe_pair(io.get_executor());
  auto conn = std::make_unique<UpstreamConn>();
  conn->stream = std::move(a);
  client.release(*plain, std::move(conn));
  EXPECT_EQ(client.idle_count(*plain), 1u);
  EXPECT_EQ(client.idle_count(*tls), 0u);
  EXPECT_EQ(client.take_idle(*tls), nullptr);
  auto back = client.take_idle(*plain);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->stream.valid());
  EXPECT_EQ(client.take_idle(*plain), nullptr);  // taken, not copied
}

// Before an idle connection is handed out, its socket is looked at: one the
// origin has closed or reset, or that holds bytes nobody asked for, is
// dropped instead of failing the next request.
TEST(UpstreamPool, IdleConnectionsAreCheckedBeforeReuse) {
  asio::io_context io;
  const Address target = Address::domain("example.test", 80);
  auto key = HttpClient::key_for("http", "example.test", target);
  ASSERT_TRUE(key);
  enum class Origin { stays, closes, resets, speaks };
  struct Case {
    const char* name;
    Origin origin;
    bool reused;
  };
  const Case cases[] = {
      {"origin keeps the connection", Origin::stays, true},
      {"origin closed it", Origin::closes, false},
      {"origin reset it", Origin::resets, false},
      {"origin sent an unasked-for answer", Origin::speaks, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket ours(io), theirs(io);
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(theirs);
    const int fd = ours.native_handle();
    switch (c.origin) {
      case Origin::stays:
        break;
      case Origin::closes:
        theirs.close();
        break;
      case Origin::resets:
        theirs.set_option(asio::socket_base::linger(true, 0));
        theirs.close();
        break;
      case Origin::speaks:
        asio::write(theirs, asio::buffer(std::string("HTTP/1.1 408 Request Timeout\r\n\r\n")));
        break;
    }
    if (c.origin != Origin::stays) {
      // Wait until the origin's word has arrived.
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
    }
    HttpClient client;
    auto conn = std::make_unique<UpstreamConn>();
    conn->stream = AnyStream(std::move(ours));
    client.release(*key, std::move(conn));
    auto taken = client.take_idle(*key);
    EXPECT_EQ(taken != nullptr, c.reused);
    if (taken) {
      EXPECT_TRUE(taken->reused);
    }
    EXPECT_EQ(client.idle_count(*key), 0u);
  }
}

// An HTTP/2 upstream connection opens with a 2 MiB stream window in its
// SETTINGS and raises the connection window to 5 MiB.
TEST(UpstreamH2, ConnectionOpensWithTheUpstreamWindows) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket ours(io), theirs(io);
  ours.connect(acceptor.local_endpoint());
  acceptor.accept(theirs);
  auto conn = asio::co_spawn(io, h2::Connection::handshake(AnyStream(std::move(ours)),
                                                           upstream_h2_options()),
                             asio::use_future);
  ASSERT_TRUE(testing::run_until(io, conn));
  ASSERT_TRUE(conn.get());
  // Preface, SETTINGS (one setting), WINDOW_UPDATE on stream 0.
  std::string got(24 + 15 + 13, '\0');
  asio::read(theirs, asio::buffer(got));
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(got[at])) << 24) |
           (std::uint32_t(std::uint8_t(got[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(got[at + 2])) << 8) | std::uint8_t(got[at + 3]);
  };
  EXPECT_EQ(got.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(got[24 + 3], 0x4);                       // SETTINGS
  EXPECT_EQ(got.substr(24 + 9, 2), std::string("\x00\x04", 2));  // INITIAL_WINDOW_SIZE
  EXPECT_EQ(u32(24 + 11), 2u * 1024 * 1024);
  EXPECT_EQ(got[39 + 3], 0x8);  // WINDOW_UPDATE
  EXPECT_EQ(u32(39 + 5), 0u);   // the connection
  EXPECT_EQ(u32(39 + 9), 5u * 1024 * 1024 - 65535);
}

// Whether `store` vouches for the self-signed certificate `pem` (its
// validity dates aside).
bool trusts(const tls::RootStore& store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = x != nullptr && ctx != nullptr &&
            X509_STORE_CTX_init(ctx, store.native(), x, nullptr) == 1;
  if (ok) {
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_NO_CHECK_TIME);
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_free(x);
  BIO_free(bio);
  return ok;
}

// SSL_CERT_FILE and SSL_CERT_DIR add their certificates to the built-in
// roots, and when either is set the system's store is left out.
TEST(UpstreamTrust, PlatformRootsAddToTheBuiltInOnes) {
  testing::TempDir dir;
  tls::testing::TestPki pki(dir);
  ASSERT_TRUE(pki.ok);
  // A bundle with a broken section between two good ones.
  const std::string bundle = dir.write(
      "bundle.pem", pki.ca_pem + "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n" +
                        pki.rogue_pem);
  std::filesystem::create_directories(dir.path() / "certs");
  dir.write("certs/ca.pem", pki.ca_pem);
  dir.write("certs/rogue.pem", pki.rogue_pem);
  dir.write("certs/readme.txt", "not a certificate\n");
  const std::string certs = dir.file("certs");
  const std::string missing = dir.file("missing.pem");
  const std::string builtin_pem(tls::builtin_root_bundle().substr(
      0, tls::builtin_root_bundle().find("-----END CERTIFICATE-----") + 25));
  const std::size_t builtin = tls::RootStore::builtin()->size();
  ASSERT_GT(builtin, 0u);

  struct Case {
    const char* name;
    const char* file;
    const char* folder;
    std::size_t extra;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE names a bundle", bundle.c_str(), nullptr, 2},
      {"SSL_CERT_DIR names a folder", nullptr, certs.c_str(), 2},
      {"both, naming the same certificates", pki.ca_file.c_str(), certs.c_str(), 2},
      {"SSL_CERT_FILE names no file", missing.c_str(), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.file ? ::setenv("SSL_CERT_FILE", c.file, 1) : ::unsetenv("SSL_CERT_FILE");
    c.folder ? ::setenv("SSL_CERT_DIR", c.folder, 1) : ::unsetenv("SSL_CERT_DIR");
    const auto roots = upstream_roots();
    EXPECT_EQ(roots->size(), builtin + c.extra);
    EXPECT_TRUE(trusts(*roots, builtin_pem));
    EXPECT_EQ(trusts(*roots, pki.ca_pem), c.extra > 0);
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

class UpstreamTls : public routing_test::RoutingFixture {
 protected:
  void SetUp() override {
    RoutingFixture::SetUp();
    const std::string d = dir.path().string();
    const std::string cmd =
        "timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-keyout '" + d + "/key.pem' -out '" + d + "/cert.pem' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::filesystem::create_directories(d + "/www");
    dir.write("www/hello.txt", "hello over tls\n");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    silent.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    h2_port = testing::free_loopback_port();
    h1_port = testing::free_loopback_port();
    const std::string tls = "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d +
                            "/key.pem;\n    root " + d + "/www;\n";
    const std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
        "error_log " + d + "/nginx.err;\nevents { worker_connections 64; }\n"
        "http {\n  log_format probe '$server_port|$server_protocol|$connection|$request_uri';\n"
        "  access_log " + d + "/access.log probe;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(h2_port) + " ssl http2;\n" + tls +
        "    location /silent/ { proxy_pass http://127.0.0.1:" +
        std::to_string(silent->local_endpoint().port()) + "; }\n"
        "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(h1_port) + " ssl;\n" + tls +
        "  }\n}\n";
    const std::string conf_path = dir.write("nginx.conf", conf);
    nginx = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "/usr/sbin/nginx", "-p", d,
                                 "-c", conf_path},
        d + "/nginx.out");
    ASSERT_TRUE(testing::wait_tcp_port(h2_port));
    ASSERT_TRUE(testing::wait_tcp_port(h1_port));

    auto c = base_config();
    c.ctl.proxy_mode = 2;  // every target direct
    write_rule("default.conf", "[Rule]\n");
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    shared.context = std::make_shared<const Context>(std::move(*built));
    shared.outbounds = std::make_shared<OutboundManager>();
    auto conf_line = OutboundConf::from_settings_json(
        R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})");
    ASSERT_TRUE(conf_line);
    shared.outbounds->store("line", std::move(*conf_line));
    auto roots = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    roots->load_verify_file(d + "/cert.pem");
    roots->set_verify_mode(asio::ssl::verify_peer);
    shared.client = std::make_shared<HttpClient>(roots);
  }

  // Sends each request on one client connection of the proxy and reads
  // each response; bounded.
  std::vector<bhttp::response<bhttp::string_body>> exchange(const std::vector<std::string>& reqs) {
    auto [app, side] = make_pipe_pair(io.get_executor());
    asio::co_spawn(io, serve_connection(shared, std::move(side), SocketAddr::v4({127, 0, 0, 1}, 1)),
                   asio::detached);
    std::vector<bhttp::response<bhttp::string_body>> out;
    auto body = [&]() -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      for (const auto& r : reqs) {
        auto [wec, wn] = co_await asio::async_write(app, asio::buffer(r), kTuple);
        if (wec) co_return;
        bhttp::response<bhttp::string_body> resp;
        auto [ec, n] = co_await bhttp::async_read(app, buf, resp, kTuple);
        if (ec) co_return;
        out.push_back(std::move(resp));
      }
      app.close();
    };
    auto done = asio::co_spawn(io, body(), asio::use_future);
    for (int i = 0; i < 300 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         ++i) {
      io.run_for(std::chrono::milliseconds(50));
    }
    return out;
  }

  // The pooled connections belong to `io`: drop them and let them close
  // before the context goes.
  void TearDown() override {
    shared = {};
    for (int i = 0; i < 200 && !io.stopped(); ++i) io.run_for(std::chrono::milliseconds(50));
    RoutingFixture::TearDown();
  }

  std::vector<std::string> log_lines() {
    // nginx writes its access log line after the response is sent.
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
      std::istringstream in(testing::read_file_text(dir.path().string() + "/access.log"));
      lines.clear();
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= expected_log_lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
  }

  static std::string get(std::uint16_t port, const std::string& path) {
    return "GET https://127.0.0.1:" + std::to_string(port) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(port) + "\r\nUser-Agent: test\r\n\r\n";
  }

  asio::io_context io;  // declared first: it outlives every stream made on it
  ProxyShared shared;
  // Where nginx sends /silent/ on the HTTP/2 port: takes requests, never answers.
  std::optional<asio::ip::tcp::acceptor> silent;
  std::uint16_t h2_port = 0, h1_port = 0;
  std::size_t expected_log_lines = 0;
  std::unique_ptr<testing::PeerProcess> nginx;
};

// A server that picks "h2" gets HTTP/2, and one connection carries every
// request to it; one without HTTP/2 gets HTTP/1.1 over TLS, pooled too.
TEST_F(UpstreamTls, AlpnChoosesTheProtocolAndConnectionsAreReused) {
  auto resp = exchange({get(h2_port, "/hello.txt"), get(h2_port, "/hello.txt?again"),
                        get(h2_port, "/missing"), get(h1_port, "/hello.txt"),
                        get(h1_port, "/hello.txt?again")});
  ASSERT_EQ(resp.size(), 5u);
  for (int i : {0, 1, 3, 4}) {
    EXPECT_EQ(resp[i].result_int(), 200) << i;
    EXPECT_EQ(resp[i].body(), "hello over tls\n") << i;
  }
  EXPECT_EQ(resp[2].result_int(), 404);
  expected_log_lines = 5;
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  auto field = [](const std::string& line, int n) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= n; ++i) std::getline(in, f, '|');
    return f;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(field(lines[i], 0), std::to_string(h2_port));
    EXPECT_EQ(field(lines[i], 1), "HTTP/2.0") << lines[i];
    EXPECT_EQ(field(lines[i], 2), field(lines[0], 2)) << "one shared HTTP/2 connection";
  }
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(field(lines[i], 1), "HTTP/1.1") << lines[i];
    EXPECT_EQ(field(lines[i], 2), field(lines[3], 2)) << "the HTTP/1.1 connection is reused";
  }
}

// An HTTP/1 client gets the header names of a response relayed from an
// HTTP/2 upstream (lower case on the wire) in title case.
TEST_F(UpstreamTls, Http1ClientsGetTitleCaseNamesFromHttp2Upstreams) {
  auto resp = exchange({get(h2_port, "/hello.txt")});
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].body(), "hello over tls\n");
  std::vector<std::string> names;
  for (const auto& field : resp[0]) names.emplace_back(field.name_string());
  for (const char* want : {"Server", "Content-Type", "Content-Length", "Last-Modified", "Etag"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
        << want << " missing from " << ::testing::PrintToString(names);
  }
  for (const auto& n : names) EXPECT_EQ(n, title_case(n)) << n;
}

// A plain request to the TLS port never rides the pooled TLS connection.
TEST_F(UpstreamTls, PlainRequestToTheSameOriginOpensItsOwnConnection) {
  const std::string plain = "GET http://127.0.0.1:" + std::to_string(h1_port) +
                            "/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h1_port) +
                            "\r\n\r\n";
  auto resp = exchange({get(h1_port, "/hello.txt"), plain});
  ASSERT_EQ(resp.size(), 2u);
  EXPECT_EQ(resp[0].body(), "hello over tls\n");
  // nginx answers plain text on its TLS port with 400: proof the request
  // went out on a plain connection of its own.
  EXPECT_EQ(resp[1].result_int(), 400);
}

// A client whose request rides a shared HTTP/2 connection and waits on a
// silent origin behind nginx: a reset from the client cancels the stream,
// so nginx drops the request and its own connection to the origin.
TEST_F(UpstreamTls, ClientThatGoesAwayCancelsItsHttp2Stream) {
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::tcp::acceptor front(io, loopback);
  asio::ip::tcp::socket app(io), accepted(io), origin(io);
  app.connect(front.local_endpoint());
  front.accept(accepted);
  auto served = asio::co_spawn(
      io, serve_connection(shared, AnyStream(std::move(accepted)),
                           SocketAddr::v4({127, 0, 0, 1}, 1)),
      asio::use_future);
  auto run_until = [&](auto& f) { return testing::run_until(io, f); };
  // After a failed check the connection may still be running: end it (both
  // peers gone) before the sockets its pending steps use go away.
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } cleanup{[&] {
    boost::system::error_code ignored;
    app.close(ignored);
    origin.close(ignored);
    silent->close(ignored);
    if (served.valid()) run_until(served);
  }};
  asio::write(app, asio::buffer(get(h2_port, "/silent/x")));
  auto at_origin = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        co_await silent->async_accept(origin, kTuple);
        std::string in;
        auto [ec, n] =
            co_await asio::async_read_until(origin, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
        co_return ec ? std::string() : in.substr(0, n);
      },
      asio::use_future);
  ASSERT_TRUE(run_until(at_origin));
  EXPECT_TRUE(at_origin.get().starts_with("GET /silent/x HTTP/1."));

  app.set_option(asio::socket_base::linger(true, 0));
  app.close();  // a reset
  ASSERT_TRUE(run_until(served)) << "the connection outlived its client";
  auto origin_end = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<boost::system::error_code> {
        char c;
        auto [ec, n] = co_await origin.async_read_some(asio::buffer(&c, 1), kTuple);
        co_return ec;
      },
      asio::use_future);
  ASSERT_TRUE(run_until(origin_end));
  EXPECT_EQ(origin_end.get(), asio::error::eof);
}

}  // namespace
}  // namespace zorvik::http
