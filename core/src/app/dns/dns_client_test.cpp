// The resolver against a real unbound on 127.0.0.1 (plain UDP and TCP, DNS
// over TLS, DNS over HTTPS), serving only a local zone and refusing every
// other name, so nothing ever goes to the internet.
#include "app/dns/dns_client.hpp"

#include "relay/tls/client_config.hpp"
#include "tests/peers/peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

namespace ip = boost::asio::ip;
using testing_peer = zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

// A test CA and a server certificate for "dns.test" (and 127.0.0.1) made with
// the openssl tool.
struct TestPki {
  explicit TestPki(const TempDir& dir) {
    const std::string d = dir.path().string();
    dir.write("ext.cnf", "subjectAltName=DNS:dns.test,IP:127.0.0.1\n");
    const std::string script =
        "cd '" + d + "' && "
        "timeout 30 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout ca.key -out ca.pem -subj '/CN=Zorvik Test CA' -days 2 >/dev/null 2>&1 && "
        "timeout 30 openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=dns.test' >/dev/null 2>&1 && "
        "timeout 30 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    ok = std::system(script.c_str()) == 0;
    ca_pem = zorvik::testing::read_file_text(dir.file("ca.pem"));
    cert = dir.file("server.pem");
    key = dir.file("server.key");
  }
  bool ok = false;
  std::string ca_pem, cert, key;
};

// One unbound serving `zone_lines` (local-data records of the zone "test.")
// on three loopback ports: plain, TLS and HTTPS.
class Unbound {
 public:
  Unbound(const TempDir& dir, const TestPki& pki, const std::string& tag,
          const std::vector<std::string>& records) {
    // A port picked as free can be taken by a parallel test before unbound
    // binds it (unbound then exits): start again on new ports.
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      plain = zorvik::testing::free_loopback_port(SOCK_DGRAM);
      tls = zorvik::testing::free_loopback_port();
      https = zorvik::testing::free_loopback_port();
      std::string conf =
          "server:\n"
          "  verbosity: 1\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
          "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
          "  directory: \"" + dir.path().string() + "\"\n"
          "  num-threads: 1\n  so-reuseport: no\n  do-ip6: no\n"
          "  module-config: \"iterator\"\n"
          "  access-control: 127.0.0.0/8 allow\n"
          "  interface: 127.0.0.1@" + std::to_string(plain) + "\n"
          "  interface: 127.0.0.1@" + std::to_string(tls) + "\n"
          "  interface: 127.0.0.1@" + std::to_string(https) + "\n"
          "  tls-port: " + std::to_string(tls) + "\n"
          "  https-port: " + std::to_string(https) + "\n"
          "  tls-service-key: \"" + pki.key + "\"\n"
          "  tls-service-pem: \"" + pki.cert + "\"\n"
          "  local-zone: \".\" refuse\n"
          "  local-zone: \"test.\" static\n";
      for (const auto& r : records) conf += "  local-data: \"" + r + "\"\n";
      conf += "remote-control:\n  control-enable: no\n";
      const std::string path = dir.write("unbound-" + tag + ".conf", conf);
      // setpriv: unbound dies with the test even when a crash skips the destructors.
      process = std::make_unique<testing_peer>(
          std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "unbound", "-d", "-c", path},
          dir.file("unbound-" + tag + ".log"));
      ready = zorvik::testing::wait_tcp_port(plain) && zorvik::testing::wait_tcp_port(tls) &&
              zorvik::testing::wait_tcp_port(https);
      if (!ready) process.reset();
    }
  }

  std::string udp() const { return "127.0.0.1:" + std::to_string(plain); }
  std::string dot(const std::string& name = "dns.test") const {
    return "dot://127.0.0.1:" + std::to_string(tls) + "#" + name;
  }
  std::string doh(const std::string& name = "dns.test") const {
    return "doh://127.0.0.1:" + std::to_string(https) + "#" + name;
  }

  std::uint16_t plain = 0, tls = 0, https = 0;
  bool ready = false;
  std::unique_ptr<testing_peer> process;
};

std::vector<std::string> zone_records() {
  std::vector<std::string> r = {
      "v4.test. 300 IN A 192.0.2.1",
      "both.test. 300 IN AAAA 2001:db8::2",
      "both.test. 300 IN A 192.0.2.2",
      "v6only.test. 300 IN AAAA 2001:db8::3",
      "txtonly.test. 300 IN TXT hello",
      "bareonly.test. 300 IN A 192.0.2.9",
  };
  // More A records than a 1232-byte UDP answer holds: the answer comes truncated.
  for (int i = 1; i <= 100; ++i) r.push_back("big.test. 300 IN A 10.0.0." + std::to_string(i));
  return r;
}

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok) << "could not make test certificates";
    bare_server = std::make_unique<Unbound>(dir, pki, "bare", zone_records());
    ASSERT_TRUE(bare_server->ready) << zorvik::testing::read_file_text(dir.file("unbound-bare.log"));
    auto roots = tls::RootStore::from_pem(pki.ca_pem);
    ASSERT_TRUE(roots);
    tls = tls_trusting(*roots);
  }

  // The engine's DNS TLS configuration with `roots` as its only roots.
  static std::shared_ptr<boost::asio::ssl::context> tls_trusting(
      std::shared_ptr<const tls::RootStore> roots) {
    tls::TrustSettings trust;
    trust.roots = std::move(roots);
    auto config = tls::build_dns_client_config(trust);
    if (!config) return nullptr;
    std::shared_ptr<tls::ClientConfig> owner = *config;
    return std::shared_ptr<boost::asio::ssl::context>(owner, &owner->context());
  }

  std::shared_ptr<DnsClient> client(std::unordered_set<std::string> bare,
                                    std::optional<std::unordered_set<std::string>> secure) {
    return DnsClient::build(bare, secure, sys::DialOptions::engine_defaults(), tls);
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto out = zorvik::testing::run_step(io, std::move(op), std::chrono::seconds(30));
    if (!out) return T(Error(ErrorKind::timed_out, "test step did not finish"));
    return std::move(*out);
  }

  static std::vector<std::string> texts(const Result<std::vector<ip::address>>& r) {
    std::vector<std::string> out;
    if (r) {
      for (const auto& a : *r) out.push_back(a.to_string());
    }
    return out;
  }

  TempDir dir;
  TestPki pki{dir};
  std::unique_ptr<Unbound> bare_server;
  std::shared_ptr<boost::asio::ssl::context> tls;
  boost::asio::io_context io;
};

using Strings = std::vector<std::string>;

TEST_F(DnsClientTest, PlainUdpAnswersInOrderAndPicksForDialling) {
  auto c = client({bare_server->udp()}, std::nullopt);
  EXPECT_EQ(texts(run(c->bare_resolve("v4.test"))), Strings{"192.0.2.1"});
  // A records first, then AAAA, whatever order the zone lists them in.
  EXPECT_EQ(texts(run(c->bare_resolve("both.test"))), (Strings{"192.0.2.2", "2001:db8::2"}));
  // A name without addresses and a name that does not exist are empty successes.
  for (const char* empty : {"txtonly.test", "missing.test"}) {
    auto r = run(c->bare_resolve(empty));
    ASSERT_TRUE(r) << empty << ": " << r.error();
    EXPECT_TRUE(r->empty()) << empty;
  }
  // A truncated UDP answer is fetched again over TCP.
  EXPECT_EQ(run(c->bare_resolve("big.test"))->size(), 100u);

  struct Case {
    const char* name;
    std::uint16_t port;
    const char* expect;  // socket address text, or the error text
    bool ok;
  } cases[] = {
      {"both.test", 443, "192.0.2.2:443", true},
      {"v6only.test", 8443, "[2001:db8::3]:8443", true},
      {"txtonly.test", 80, "[DNS] lookup txtonly.test failed, no IP found", false},
  };
  for (const auto& cs : cases) {
    auto r = run(c->resolve_remote(Address::domain(cs.name, cs.port)));
    ASSERT_EQ(r.has_value(), cs.ok) << cs.name;
    EXPECT_EQ(r ? r->to_string() : r.error().to_string(), cs.expect) << cs.name;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::other);
    }
  }
  // An IP target needs no lookup.
  const SocketAddr direct(ip::make_address("198.51.100.7"), 9);
  EXPECT_EQ(*run(c->resolve_remote(Address(direct))), direct);
}

TEST_F(DnsClientTest, ServerFailuresCarryTheBareResolveText) {
  auto c = client({bare_server->udp()}, std::nullopt);
  // Names outside the zone are refused by this server.
  auto refused = run(c->bare_resolve("outside.example"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::other);
  EXPECT_EQ(refused.error().to_string(),
            "[DNS] bare resolve outside.example failed,err:server responded with Refused");

  // No usable upstream text at all: a resolver without servers.
  auto none = client({"ALIDNS", "dot://dns.example:853#x", "nonsense"}, std::nullopt);
  EXPECT_TRUE(none->bare()->name_servers().empty());
  auto r = run(none->bare_resolve("v4.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "[DNS] bare resolve v4.test failed,err:no connections available");
  auto remote = run(none->resolve_remote(Address::domain("v4.test", 1)));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().to_string(),
            "[DNS] bare resolve v4.test failed,err:no connections available");
}

// One secure transport against unbound: answers, a truncation-sized answer,
// and the certificate checked against the name after "#" and our roots.
class SecureUpstreamTest : public DnsClientTest {
 protected:
  void check(const std::string& good, const std::string& wrong_name) {
    const auto opts = sys::DialOptions::engine_defaults();
    auto resolver = dns::build_zorvik_dns_resolve({good}, opts, tls);
    ASSERT_EQ(resolver->name_servers().size(), 1u);
    auto r = run(resolver->lookup_ip("both.test"));
    ASSERT_TRUE(r) << good << ": " << r.error();
    EXPECT_EQ(texts(r), (Strings{"192.0.2.2", "2001:db8::2"})) << good;
    EXPECT_EQ(run(resolver->lookup_ip("big.test"))->size(), 100u) << good;
    auto empty = run(resolver->lookup_ip("txtonly.test"));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    auto wrong = dns::build_zorvik_dns_resolve({wrong_name}, opts, tls);
    auto w = run(wrong->lookup_ip("v4.test"));
    ASSERT_FALSE(w) << wrong_name;
    EXPECT_NE(w.error().to_string().find("TLS handshake failed"), std::string::npos) << w.error();

    // The public roots alone do not vouch for the test CA's server.
    auto untrusted =
        dns::build_zorvik_dns_resolve({good}, opts, tls_trusting(tls::RootStore::builtin()));
    auto u = run(untrusted->lookup_ip("v4.test"));
    ASSERT_FALSE(u);
    EXPECT_NE(u.error().to_string().find("TLS handshake failed"), std::string::npos) << u.error();
  }
};

TEST_F(SecureUpstreamTest, DnsOverTls) {
  check(bare_server->dot(), bare_server->dot("wrong.test"));
}

TEST_F(SecureUpstreamTest, DnsOverHttps) {
  check(bare_server->doh(), bare_server->doh("wrong.test"));
  // And as the secure resolver of a client.
  auto c = client({}, std::unordered_set<std::string>{bare_server->doh()});
  EXPECT_EQ(texts(run(c->mix_resolve("v4.test"))), Strings{"192.0.2.1"});
}

TEST_F(DnsClientTest, MixResolvePrefersSecureAndFallsBackToBare) {
  Unbound secure_server(dir, pki, "secure",
                        {"v4.test. 300 IN A 198.51.100.1", "txtonly.test. 300 IN TXT x"});
  ASSERT_TRUE(secure_server.ready)
      << zorvik::testing::read_file_text(dir.file("unbound-secure.log"));
  struct Case {
    const char* what;
    std::optional<std::unordered_set<std::string>> secure;
    const char* name;
    Strings expect;
  } cases[] = {
      {"secure answers", std::unordered_set<std::string>{secure_server.dot()}, "v4.test",
       {"198.51.100.1"}},
      {"secure has no address", std::unordered_set<std::string>{secure_server.dot()},
       "bareonly.test", {"192.0.2.9"}},
      {"secure fails", std::unordered_set<std::string>{secure_server.dot("wrong.test")},
       "v4.test", {"192.0.2.1"}},
      {"no secure resolver", std::nullopt, "v4.test", {"192.0.2.1"}},
      {"secure set without servers", std::unordered_set<std::string>{"x"}, "v4.test",
       {"192.0.2.1"}},
      {"both empty", std::unordered_set<std::string>{secure_server.dot()}, "txtonly.test", {}},
  };
  for (const auto& cs : cases) {
    auto c = client({bare_server->udp()}, cs.secure);
    auto r = run(c->mix_resolve(cs.name));
    ASSERT_TRUE(r) << cs.what << ": " << r.error();
    EXPECT_EQ(texts(r), cs.expect) << cs.what;
  }
}

// A server that never answers: each query type is sent once per attempt, and
// each attempt waits out the whole time limit.
TEST_F(DnsClientTest, SilentUpstreamTimesOutAfterTwoAttempts) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string upstream = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto c = client({upstream}, std::nullopt);
  EXPECT_EQ(c->bare()->options().timeout, std::chrono::seconds(5));
  EXPECT_EQ(c->bare()->options().attempts, 2u);
  EXPECT_EQ(c->bare()->options().cache_size, 64u);
  auto r = run(c->bare_resolve("quiet.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "[DNS] bare resolve quiet.test failed,err:request timed out");

  int queries = 0;
  std::uint8_t buf[2048];
  for (int i = 0; i < 100 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) ++queries;
  ::close(fd);
  EXPECT_EQ(queries, 4);  // A and AAAA, two attempts each
}

TEST(DnsProvider, InterfaceBindingFailureIsReturned) {
  sys::DialOptions options;
  options.bind_interface = "zorvik-none0";
  dns::ZorviDnsRuntimeProvider provider(options);
  boost::asio::io_context io;
  auto r = zorvik::testing::run_step(
      io, provider.bind_udp(SocketAddr(ip::make_address("127.0.0.1"), 0),
                            SocketAddr(ip::make_address("127.0.0.1"), 53)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace zorvik
