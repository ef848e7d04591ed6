// The TLS layer against openssl s_server and gnutls-serv with a throw-away
// PKI, and against a loopback listener that records the ClientHello (server
// name and ALPN list as sent on the wire).
#include "relay/tls/tls_layer.hpp"

#include "relay/spec/outbound_error.hpp"
#include "relay/tls/cert.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/tls/tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <optional>

namespace zorvik::tls {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using testing::ScopedTrust;
using testing::TestPki;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto out = zorvik::testing::run_step(io, std::move(op), std::chrono::seconds(30));
  if (!out) return T(Error(ErrorKind::timed_out, "test step did not finish"));
  return std::move(*out);
}

// ---- stored certificate form ----

TEST(StoredCert, RoundTripAndDecodingErrors) {
  const std::string pem = "-----BEGIN X-----\nAAAA\n-----END X-----\n";
  auto back = cert::decrypt_cert(cert::encrypt_cert(pem, 0x33), 0x33);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pem);

  auto bad = cert::decrypt_cert("not*base64", 0x33);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("Failed  certificate: ", 0), 0u) << bad.error().text;

  // 0xff unscrambled with key 0 is not UTF-8.
  auto not_utf8 = cert::decrypt_cert("/w==", 0);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text.rfind("Failed certificate: ", 0), 0u);
}

TEST(StoredCert, ChainAndKeyParsing) {
  TempDir dir;
  TestPki pki(dir);
  ASSERT_TRUE(pki.ok);
  // A key first, then two certificates: the certificates come back in order.
  const std::string text = pki.client_key_pem + pki.client_pem + pki.ca_pem;
  auto chain = cert::parse_pem_certs(text);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  auto client_only = cert::parse_pem_certs(pki.client_pem);
  auto ca_only = cert::parse_pem_certs(pki.ca_pem);
  EXPECT_EQ((*chain)[0], client_only->front());
  EXPECT_EQ((*chain)[1], ca_only->front());
  EXPECT_TRUE(cert::parse_pem_certs("no pem here")->empty());

  EXPECT_TRUE(cert::parse_private_key(pki.client_pem + pki.client_key_pem));
  auto none = cert::parse_private_key(pki.client_pem);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "No valid private key found in PEM");
  auto broken = cert::parse_private_key("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.rfind("Failed to parse private key PEM: ", 0), 0u);

  // A key that does not belong to the certificate is refused when installed.
  TempDir other_dir;
  TestPki other(other_dir);
  ASSERT_TRUE(other.ok);
  auto t = std::make_shared<TrustSettings>();
  t->client_cert = cert::client_auth_from_stored(cert::encrypt_cert(pki.client_pem, 1),
                                                 cert::encrypt_cert(other.client_key_pem, 1), 1);
  ASSERT_TRUE(t->client_cert);
  auto config = build_client_config({}, true, *t);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().kind(), OutBoundError::Kind::TlsErr);
  EXPECT_EQ(config.error().text().rfind("client cert setup failed: ", 0), 0u);
}

TEST(RootStore, BuiltinRootsAreEmbeddedAndShared) {
  auto a = RootStore::builtin();
  EXPECT_GT(a->size(), 100u);
  EXPECT_EQ(a.get(), RootStore::builtin().get());
  // Each configuration is its own object over the same store.
  auto c1 = build_client_config({}, false);
  auto c2 = build_client_config({}, false);
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(c1->get(), c2->get());
  EXPECT_EQ(SSL_CTX_get_cert_store((*c1)->context().native_handle()),
            SSL_CTX_get_cert_store((*c2)->context().native_handle()));
}

TEST(ServerName, Classification) {
  const std::pair<const char*, ServerNameKind> cases[] = {
      {"example.com", ServerNameKind::dns},
      {"example.com.", ServerNameKind::dns},
      {"a_b.example", ServerNameKind::dns},
      {"127.0.0.1", ServerNameKind::ip},
      {"::1", ServerNameKind::ip},
      {"2001:db8::1", ServerNameKind::ip},
      {"", ServerNameKind::invalid},
      {"bad name", ServerNameKind::invalid},
      {"wow!", ServerNameKind::invalid},
      {"-lead.example", ServerNameKind::invalid},
      {"a..b", ServerNameKind::invalid},
      {"1.2.3.999", ServerNameKind::invalid},
      {"fe80::1%eth0", ServerNameKind::invalid},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(classify_server_name(name), kind) << name;
  EXPECT_EQ(classify_server_name(std::string(64, 'a') + ".com"), ServerNameKind::invalid);
}

// ---- what goes on the wire ----

struct Hello {
  std::optional<std::string> sni;
  std::optional<std::vector<std::string>> alpn;
  bool parsed = false;
};

// Reads one ClientHello record from the first connection and closes it.
asio::awaitable<void> capture_hello(ip::tcp::acceptor& acceptor, Hello& out) {
  auto [aec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::vector<std::uint8_t> head(5);
  auto [e1, n1] = co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (e1 || head[0] != 22) co_return;
  std::vector<std::uint8_t> body((head[3] << 8) | head[4]);
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (e2) co_return;
  std::size_t p = 4 + 2 + 32;  // handshake header, version, random
  auto u16 = [&](std::size_t at) { return std::size_t(body.at(at) << 8 | body.at(at + 1)); };
  try {
    p += 1 + body.at(p);  // session id
    p += 2 + u16(p);      // cipher suites
    p += 1 + body.at(p);  // compression
    const std::size_t end = p + 2 + u16(p);
    p += 2;
    while (p + 4 <= end) {
      const std::size_t type = u16(p), len = u16(p + 2);
      const std::size_t data = p + 4;
      if (type == 0) {  // server_name: list length, type 0, name length, name
        const std::size_t name_len = u16(data + 3);
        out.sni = std::string(body.begin() + data + 5, body.begin() + data + 5 + name_len);
      } else if (type == 16) {  // ALPN: list length, then length-prefixed names
        std::vector<std::string> names;
        for (std::size_t q = data + 2; q < data + len;) {
          const std::size_t l = body.at(q);
          names.emplace_back(body.begin() + q + 1, body.begin() + q + 1 + l);
          q += 1 + l;
        }
        out.alpn = names;
      }
      p = data + len;
    }
    out.parsed = true;
  } catch (const std::out_of_range&) {
  }
}

TEST(TlsLayerWire, ServerNameAndAlpnAsSent) {
  struct Case {
    std::string sni;
    std::vector<std::string> alpn;
    std::optional<std::string> want_sni;
    std::optional<std::vector<std::string>> want_alpn;
  };
  const Case cases[] = {
      {"server.test", {"h2", "http/1.1"}, "server.test", std::vector<std::string>{"h2", "http/1.1"}},
      {"127.0.0.1", {"http/1.1", "h2"}, std::nullopt, std::vector<std::string>{"http/1.1", "h2"}},
      {"::1", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni);
    asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    Hello hello;
    asio::co_spawn(io, capture_hello(acceptor, hello), asio::detached);
    TlsLayer layer{c.sni, c.alpn, false};
    auto r = run(io, layer.wrap_stream(testing::connect_loopback(io, acceptor.local_endpoint().port())));
    EXPECT_FALSE(r);  // the recorder never answers
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(hello.parsed);
    EXPECT_EQ(hello.sni, c.want_sni);
    EXPECT_EQ(hello.alpn, c.want_alpn);
  }
}

TEST(TlsLayerWire, InvalidSniFailsAndClosesTheLeaf) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  for (const char* sni : {"", "bad name!"}) {
    AnyStream leaf = testing::connect_loopback(io, acceptor.local_endpoint().port());
    ip::tcp::socket peer(io);
    acceptor.accept(peer);
    auto r = run(io, TlsLayer{sni, {"h2"}, false}.wrap_stream(std::move(leaf)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::other, "not support protocal:invalid SNI"));
    // The peer sees the connection end without a byte.
    std::array<char, 1> b{};
    boost::system::error_code ec;
    EXPECT_EQ(peer.read_some(asio::buffer(b), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

TEST(TlsLayerWire, ClientCertWithoutMaterialFailsBeforeAnyByte) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  AnyStream leaf = testing::connect_loopback(io, acceptor.local_endpoint().port());
  ip::tcp::socket peer(io);
  acceptor.accept(peer);
  ScopedTrust trust{std::string(builtin_root_bundle())};
  auto r = run(io, TlsLayer{"server.test", {}, true}.wrap_stream(std::move(leaf)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            Error(ErrorKind::other,
                  "tls inner err:client cert setup failed: no client certificate is configured"));
  std::array<char, 1> b{};
  boost::system::error_code ec;
  EXPECT_EQ(peer.read_some(asio::buffer(b), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// ---- against real servers ----

class TlsServers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki.ok) << "could not make test certificates"; }

  // openssl s_server answering every line reversed; `verify` asks for (and
  // requires) a client certificate issued by the test CA.
  std::unique_ptr<PeerProcess> s_server(std::uint16_t port, bool verify) {
    std::vector<std::string> argv = {"timeout", "60", "openssl", "s_server", "-quiet", "-rev",
                                     "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     pki.server_cert, "-key", pki.server_key};
    if (verify) {
      argv.insert(argv.end(), {"-Verify", "1", "-CAfile", pki.ca_file});
    }
    auto p = std::make_unique<PeerProcess>(argv, dir.file("s_server.log"));
    EXPECT_TRUE(zorvik::testing::wait_tcp_port(port));
    return p;
  }

  // Wraps a new connection to port and, when that works, sends a line and
  // returns what comes back.
  Result<std::string> exchange(std::uint16_t port, const TlsLayer& layer) {
    return run(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto tls = co_await layer.wrap_stream(testing::connect_loopback(io, port));
      if (!tls) co_return tls.error();
      const std::string line = "zorvik\n";
      auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(line),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return Error::from_code(wec);
      asio::streambuf buf;
      auto [rec, rn] = co_await asio::async_read_until(*tls, buf, '\n',
                                                       asio::as_tuple(asio::use_awaitable));
      if (rec) co_return Error::from_code(rec);
      co_return std::string(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + rn);
    }());
  }

  TempDir dir;
  TestPki pki{dir};
  asio::io_context io;
};

TEST_F(TlsServers, VerificationAgainstOpensslServer) {
  const std::uint16_t port = zorvik::testing::free_loopback_port();
  auto server = s_server(port, false);
  struct Case {
    const char* sni;
    bool trust_test_ca;
    bool ok;
  };
  const Case cases[] = {
      {"server.test", true, true},
      {"127.0.0.1", true, true},     // the IP SAN is checked
      {"other.test", true, false},   // name not on the certificate
      {"127.0.0.2", true, false},    // address not on the certificate
      {"server.test", false, false}, // does not chain to the roots
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sni) + (c.trust_test_ca ? " trusted" : " untrusted"));
    ScopedTrust trust(c.trust_test_ca ? pki.ca_pem : pki.rogue_pem);
    auto got = exchange(port, TlsLayer{c.sni, {"h2", "http/1.1"}, false});
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, "kivroz\n");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string().rfind("tls inner err:TLS handshake failed: ", 0), 0u)
          << got.error();
    }
  }
}

TEST_F(TlsServers, ClientCertificateOnlyWhenAskedAndConfigured) {
  const std::uint16_t port = zorvik::testing::free_loopback_port();
  auto server = s_server(port, true);
  ScopedTrust trust(pki.ca_pem, &pki);
  auto with_cert = exchange(port, TlsLayer{"server.test", {}, true});
  ASSERT_TRUE(with_cert) << with_cert.error();
  EXPECT_EQ(*with_cert, "kivroz\n");
  // The identity is configured but the layer does not ask for it: nothing is
  // presented, and the server (which requires one) ends the connection.
  auto without = exchange(port, TlsLayer{"server.test", {}, false});
  EXPECT_FALSE(without);
}

TEST_F(TlsServers, GnutlsServerEchoesOverIpLiteral) {
  const std::uint16_t port = zorvik::testing::free_loopback_port();
  PeerProcess server({"timeout", "60", "gnutls-serv", "--echo", "-p", std::to_string(port),
                      "--x509certfile", pki.server_cert, "--x509keyfile", pki.server_key},
                     dir.file("gnutls.log"));
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(port));
  ScopedTrust trust(pki.ca_pem);
  auto got = exchange(port, TlsLayer{"127.0.0.1", {"http/1.1"}, false});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "zorvik\n");
}

}  // namespace
}  // namespace zorvik::tls
