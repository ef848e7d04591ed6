// DNS through the line: through Dante (SOCKS5 UDP) and ss-server
// (Shadowsocks UDP) to unbound; a scripted remote server behind the relay
// that sends datagrams from a wrong sender and with a wrong id first; the
// time limit; no line, then a line; a line without UDP; a line switch and a
// relay restart.
#include "inbound/dns/proxy_dns.hpp"

#include "inbound/dns/dns_test_support.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "tests/peers/dante_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zorvik::local_dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::query;

// A loopback UDP socket of the test.
struct UdpPeer {
  UdpPeer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port); }
  int fd;
  std::uint16_t port = 0;
};

// The remote server of the adversary case, written from the wire format:
// for each query it sends, in this order, a good answer from another socket
// (A 6.6.6.6), an answer from itself with the id plus one (A 7.7.7.7), then
// the real answer (A 5.6.7.8).
class Adversary {
 public:
  Adversary() {
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> b(2048);
      while (!stop_) {
        pollfd p{main_.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(main_.fd, b.data(), b.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        ++queries;
        std::vector<std::uint8_t> q(b.begin(), b.begin() + n);
        const std::uint16_t id = (q[0] << 8) | q[1];
        auto send = [&](int fd, std::uint16_t reply_id, std::array<std::uint8_t, 4> ip) {
          auto r = answer(q, ip);
          r[0] = reply_id >> 8;
          r[1] = reply_id & 0xff;
          ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        };
        send(other_.fd, id, {6, 6, 6, 6});
        send(main_.fd, static_cast<std::uint16_t>(id + 1), {7, 7, 7, 7});
        send(main_.fd, id, {5, 6, 7, 8});
      }
    });
  }
  ~Adversary() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return main_.addr(); }
  std::atomic<int> queries{0};

 private:
  // The query (header and one question, nothing after it) turned into a
  // response with one A record for the question's name.
  static std::vector<std::uint8_t> answer(std::vector<std::uint8_t> q,
                                          std::array<std::uint8_t, 4> ip) {
    q[2] = 0x81;  // QR, RD
    q[3] = 0x80;  // RA, NoError
    q[6] = 0;
    q[7] = 1;  // one answer
    q[8] = q[9] = q[10] = q[11] = 0;
    const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    q.insert(q.end(), std::begin(rr), std::end(rr));
    q.insert(q.end(), ip.begin(), ip.end());
    return q;
  }

  UdpPeer main_;
  UdpPeer other_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProxyDnsTest : public test::LocalDnsFixture {
 protected:
  // Dante on `port`, or on a free port.
  void start_dante(std::uint16_t port = 0) {
    dante.reset();
    dante = std::make_unique<testing::DantePeer>(ddir, port);
    ASSERT_TRUE(dante->up()) << dante->log();
    dante_port = dante->port();
  }

  // ss-server on `port` (a free one when 0).
  void start_ss(std::uint16_t port = 0) {
    ss.reset();
    ss_port = port ? port : testing::free_loopback_port();
    ss = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "ss-server", "-s",
                                 "127.0.0.1", "-p", std::to_string(ss_port), "-k", "secret",
                                 "-m", "aes-256-gcm", "-u", "-t", "10"},
        sdir.file("ss.log"));
    ASSERT_TRUE(testing::wait_tcp_port(ss_port));
  }

  OutboundConf dante_line(std::uint64_t identity) const {
    const Address a(asio::ip::make_address("127.0.0.1"), dante_port);
    return OutboundConf{RelayConfig{RelayConfig::Tcp{a}},
                        OutboundKind{OutboundKind::Socks5{RelayConfig{RelayConfig::Tcp{a}},
                                                          std::nullopt}},
                        DatagramEndpoint{a, DatagramLayer{DatagramLayer::Udp{std::nullopt}}},
                        std::nullopt, identity};
  }

  OutboundConf ss_line(std::uint64_t identity) const {
    const Address a(asio::ip::make_address("127.0.0.1"), ss_port);
    auto codec = shadowsocks::ShadowsocksCodec::create(a, "aes-256-gcm", "secret", {});
    EXPECT_TRUE(codec);
    return OutboundConf{RelayConfig{RelayConfig::Tcp{a}},
                        OutboundKind{OutboundKind::Shadowsocks{RelayConfig{RelayConfig::Tcp{a}},
                                                               *codec}},
                        DatagramEndpoint{a, DatagramLayer{DatagramLayer::Udp{std::nullopt}}},
                        std::nullopt, identity};
  }

  std::shared_ptr<ProxyDnsResolver> resolver(SocketAddr server,
                                             std::chrono::milliseconds limit = 5s) {
    return std::make_shared<ProxyDnsResolver>(server, context, outbounds, io.get_executor(),
                                              limit);
  }

  SocketAddr unbound_addr() const { return SocketAddr::v4({127, 0, 0, 1}, unbound->port); }

  Result<dns::Message> lookup(ProxyDnsResolver& r, const dns::Message& q) {
    auto out = testing::run_step(io, r.lookup(q), 30s);
    if (!out) return Error(ErrorKind::other, "test step did not finish");
    return std::move(*out);
  }

  testing::TempDir ddir;
  testing::TempDir sdir;
  std::unique_ptr<testing::DantePeer> dante;
  std::unique_ptr<testing::PeerProcess> ss;
  std::uint16_t dante_port = 0;
  std::uint16_t ss_port = 0;
  std::shared_ptr<OutboundManager> outbounds = std::make_shared<OutboundManager>();
};

// The answer comes back with the request's id, through either line, and is
// counted in the proxied traffic.
TEST_F(ProxyDnsTest, ThroughDanteAndSsServerToUnbound) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_dante());
  ASSERT_NO_FATAL_FAILURE(start_ss());
  const std::pair<const char*, OutboundConf> lines[] = {{"socks5", dante_line(1)},
                                                        {"shadowsocks", ss_line(2)}};
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    outbounds->store(name, line);
    auto r = resolver(unbound_addr());
    const std::uint64_t sent0 = context->traffic().sent;
    const std::uint64_t received0 = context->traffic().received;
    for (std::uint16_t id : {0x0001, 0xfffe}) {
      auto reply = lookup(*r, query("cn.test", dns::RecordType::a, id));
      ASSERT_TRUE(reply) << reply.error() << dante->log();
      EXPECT_EQ(reply->header.id, id);
      EXPECT_EQ(test::answer_texts(*reply), std::vector<std::string>{"A 1.0.1.5"});
    }
    auto nx = lookup(*r, query("nosuch.test"));
    ASSERT_TRUE(nx) << nx.error();
    EXPECT_EQ(nx->header.rcode, dns::Rcode::nx_domain);
    EXPECT_GT(context->traffic().sent, sent0);
    EXPECT_GT(context->traffic().received, received0);
  }
}

// Datagrams from another sender and with another id are skipped; the lookup
// takes the real answer.
TEST_F(ProxyDnsTest, WrongSenderAndWrongIdAreSkipped) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_dante());
  ASSERT_NO_FATAL_FAILURE(start_ss());
  Adversary remote;
  const std::pair<const char*, OutboundConf> lines[] = {{"socks5", dante_line(1)},
                                                        {"shadowsocks", ss_line(2)}};
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    outbounds->store(name, line);
    auto r = resolver(remote.addr());
    for (int i = 0; i < 3; ++i) {
      auto reply = lookup(*r, query("x.test", dns::RecordType::a, 0x1000));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->header.id, 0x1000);
      EXPECT_EQ(test::answer_texts(*reply), std::vector<std::string>{"A 5.6.7.8"});
    }
  }
  EXPECT_EQ(remote.queries, 6);
}

// A server that never answers: the lookup ends at its time limit, and the
// client stays usable for the next lookup.
TEST_F(ProxyDnsTest, TimeLimit) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_ss());
  outbounds->store("ss", ss_line(2));
  UdpPeer silent;
  auto r = resolver(silent.addr(), 300ms);
  auto reply = lookup(*r, query("cn.test"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(reply.error().to_string(), kRemoteTimeoutText);
  EXPECT_EQ(kRemoteLookupLimit, 5s);
}

// No line: "not foucus outbound", and nothing is kept; once a line is set
// the next lookup works. A line without UDP is refused every time.
TEST_F(ProxyDnsTest, NoLineThenALineAndALineWithoutUdp) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_ss());
  auto r = resolver(unbound_addr());
  auto none = lookup(*r, query("cn.test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "not foucus outbound");

  const Address a(asio::ip::make_address("127.0.0.1"), ss_port);
  const OutboundConf vless{
      RelayConfig{RelayConfig::Tcp{a}},
      OutboundKind{OutboundKind::Vless{RelayConfig{RelayConfig::Tcp{a}}, "uuid"}},
      DatagramEndpoint{a, DatagramLayer{DatagramLayer::Udp{std::nullopt}}}, std::nullopt, 3};
  outbounds->store("vless", vless);
  for (int i = 0; i < 2; ++i) {
    auto refused = lookup(*r, query("cn.test"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "this outbound does not support udp");
  }

  outbounds->store("ss", ss_line(2));
  auto reply = lookup(*r, query("cn.test"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(test::answer_texts(*reply), std::vector<std::string>{"A 1.0.1.5"});
}

// After a line switch the lookups go through the new line (the old relay is
// gone); after the relay restarts, a lookup fails at most once and the next
// one works through a new client.
TEST_F(ProxyDnsTest, LineSwitchAndRelayRestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(start_dante());
  ASSERT_NO_FATAL_FAILURE(start_ss());
  auto r = resolver(unbound_addr(), 2s);
  outbounds->store("socks5", dante_line(1));
  auto first = lookup(*r, query("cn.test"));
  ASSERT_TRUE(first) << first.error();

  outbounds->store("ss", ss_line(2));
  dante.reset();
  auto switched = lookup(*r, query("cn.test"));
  ASSERT_TRUE(switched) << switched.error();

  // Back to a new Dante; its relay then restarts on the same port.
  ASSERT_NO_FATAL_FAILURE(start_dante());
  outbounds->store("socks5", dante_line(1));
  auto back = lookup(*r, query("cn.test"));
  ASSERT_TRUE(back) << back.error();
  // The same relay again, on the same port: the line has not changed, but
  // the association the client holds is gone.
  const std::uint16_t port = dante_port;
  dante.reset();
  ASSERT_NO_FATAL_FAILURE(start_dante(port));
  int failures = 0;
  Result<dns::Message> after = Error(ErrorKind::other, "not run");
  for (int i = 0; i < 3 && !(after = lookup(*r, query("cn.test"))); ++i) ++failures;
  ASSERT_TRUE(after) << after.error();
  EXPECT_LE(failures, 1);
}

TEST(ProxyDnsAddress, FromTheProxyDnsText) {
  struct Case {
    std::optional<std::string> text;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "1.1.1.1:53"},
      {"8.8.4.4", "8.8.4.4:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"9.9.9.9:5353", "9.9.9.9:5353"},
      {"[2001:db8::2]:54", "[2001:db8::2]:54"},
      {"dns.example:53", "1.1.1.1:53"},
      {"not an address", "1.1.1.1:53"},
      {"", "1.1.1.1:53"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyDnsResolver::server_address(c.text).to_string(), c.want)
        << c.text.value_or("(absent)");
  }
}

}  // namespace
}  // namespace zorvik::local_dns
