// The DNS server on loopback, driven by plain sockets and by kdig: UDP and
// TCP answers, garbage and refusals, TCP framing and its limits, and the
// in-flight bound against a flood.
#include "inbound/dns/dns_server.hpp"

#include "inbound/dns/dns_test_support.hpp"
#include "outbound/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

namespace zorvik::local_dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using dns::Rcode;
using test::query;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

Bytes wire(const dns::Message& m) {
  auto w = dns::encode(m);
  EXPECT_TRUE(w);
  return w ? *w : Bytes{};
}

// A blocking loopback socket whose receives give up after a generous limit.
class Client {
 public:
  Client(int type, std::uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // One datagram (UDP) or exactly n bytes (TCP); empty on end of stream,
  // error or time-out.
  Bytes recv_datagram() {
    Bytes b(65536);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? n : 0);
    return b;
  }
  Bytes recv_exactly(std::size_t n) {
    Bytes b(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += r;
    }
    return b;
  }
  // True when the server closed the connection (end of stream).
  bool closed_by_peer() {
    std::uint8_t b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }
  // One framed message.
  std::optional<dns::Message> recv_frame() {
    const Bytes len = recv_exactly(2);
    if (len.size() != 2) return std::nullopt;
    const Bytes body = recv_exactly((len[0] << 8) | len[1]);
    auto m = dns::parse(body);
    if (!m) return std::nullopt;
    return *m;
  }

 private:
  int fd_;
  bool connected_ = false;
};

Bytes framed(const Bytes& message) {
  Bytes out{std::uint8_t(message.size() >> 8), std::uint8_t(message.size() & 0xff)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

class DnsServerTest : public test::LocalDnsFixture {
 protected:
  // A server on loopback ports of its own, run by a thread of its own.
  void serve(Strategy strategy, int mode, DnsServer::Settings settings = {}) {
    auto resolver = std::make_shared<const LocalDnsResolver>(
        local, std::shared_ptr<ProxyDnsResolver>{}, context, strategy);
    auto bind = [&]() -> asio::awaitable<bool> {
      std::optional<sys::TcpListener> tcp;
      std::optional<sys::UdpSocket> udp;
      const asio::ip::address lo = asio::ip::make_address("127.0.0.1");
      if (mode != 2) {
        auto t = co_await sys::TcpListener::bind_with_opts({lo, 0}, context->listen_options());
        if (t) tcp.emplace(std::move(*t));
      }
      if (mode != 1) {
        auto u = co_await sys::UdpSocket::listen_with_opts({lo, 0}, context->listen_options());
        if (u) udp.emplace(std::move(*u));
      }
      server = std::make_shared<DnsServer>(std::move(tcp), std::move(udp), resolver, settings);
      co_return true;
    };
    ASSERT_TRUE(testing::run_step(io, bind(), 10s));
    ASSERT_TRUE(server);
    if (auto ep = server->udp_endpoint()) udp_port = ep->port();
    if (auto ep = server->tcp_endpoint()) tcp_port = ep->port();
    io.restart();
    asio::co_spawn(io, [s = server]() -> asio::awaitable<void> { (void)co_await s->run(); },
                   [this](std::exception_ptr) { ended = true; });
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    if (server) asio::post(io, [s = server] { s->close(); });
    if (runner.joinable()) {
      EXPECT_TRUE(eventually([&] { return ended.load(); }));
      io.stop();
      runner.join();
    }
  }

  std::shared_ptr<DnsServer> server;
  std::uint16_t udp_port = 0;
  std::uint16_t tcp_port = 0;
  std::atomic<bool> ended{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;
};

// Garbage gets no reply and the server keeps serving: the next answer on the
// socket is the one for the query sent after it. Refusals echo the question.
TEST_F(DnsServerTest, UdpAnswersRefusalsAndIgnoresGarbage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve(Strategy::fake_dns, 2));
  Client c(SOCK_DGRAM, udp_port);
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.send(Bytes{0x12, 0x34, 0xff}));  // shorter than a header
  ASSERT_TRUE(c.send(Bytes(40, 0xff)));           // counts nothing can hold
  ASSERT_TRUE(c.send(wire(query("one.test", dns::RecordType::a, 0x0101))));
  auto reply = dns::parse(c.recv_datagram());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x0101);
  EXPECT_EQ(reply->header.rcode, Rcode::no_error);
  ASSERT_EQ(reply->answers.size(), 1u);

  auto norecurse = query("two.test", dns::RecordType::a, 0x0202);
  norecurse.header.rd = false;
  ASSERT_TRUE(c.send(wire(norecurse)));
  reply = dns::parse(c.recv_datagram());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x0202);
  EXPECT_EQ(reply->header.rcode, Rcode::not_imp);
  ASSERT_EQ(reply->questions.size(), 1u);
  EXPECT_EQ(reply->questions[0], norecurse.questions[0]);

  auto update = query("four.test", dns::RecordType::soa, 0x0404);
  update.header.opcode = dns::Opcode::update;
  ASSERT_TRUE(c.send(wire(update)));
  reply = dns::parse(c.recv_datagram());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x0404);
  EXPECT_EQ(reply->header.opcode, dns::Opcode::update);
  EXPECT_EQ(reply->header.rcode, Rcode::not_imp);
  ASSERT_EQ(reply->questions.size(), 1u);
  EXPECT_EQ(reply->questions[0], update.questions[0]);

  auto response = query("three.test", dns::RecordType::a, 0x0303);
  response.header.qr = true;
  ASSERT_TRUE(c.send(wire(response)));
  reply = dns::parse(c.recv_datagram());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x0303);
  EXPECT_EQ(reply->header.rcode, Rcode::not_imp);
  EXPECT_EQ(server->dropped(), 0u);
}

// Two queries written at once on one connection get two framed replies, in
// order; a short frame, an unparsable one and an idle client are closed
// without a reply; closing one connection leaves the others alone.
TEST_F(DnsServerTest, TcpFramingInOrderAndClosing) {
  ASSERT_NO_FATAL_FAILURE(start());
  DnsServer::Settings s;
  s.tcp_idle = 2s;
  ASSERT_NO_FATAL_FAILURE(serve(Strategy::direct, 3, s));

  Client both(SOCK_STREAM, tcp_port);
  ASSERT_TRUE(both.connected());
  Bytes two = framed(wire(query("cn.test", dns::RecordType::a, 1)));
  const Bytes second = framed(wire(query("mail.test", dns::RecordType::mx, 2)));
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(both.send(two));
  auto r1 = both.recv_frame();
  auto r2 = both.recv_frame();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->header.id, 1);
  EXPECT_EQ(test::answer_texts(*r1), std::vector<std::string>{"A 1.0.1.5"});
  EXPECT_EQ(r2->header.id, 2);
  EXPECT_EQ(test::answer_texts(*r2), std::vector<std::string>{"MX 10 mx.test."});

  {
    Client shorter(SOCK_STREAM, tcp_port);
    const Bytes q = wire(query("cn.test"));
    Bytes frame = framed(q);
    frame.resize(frame.size() - 3);
    ASSERT_TRUE(shorter.send(frame));
    shorter.shutdown_write();
    EXPECT_TRUE(shorter.closed_by_peer());
  }
  {
    Client garbage(SOCK_STREAM, tcp_port);
    ASSERT_TRUE(garbage.send(framed(Bytes(5, 0xee))));
    EXPECT_TRUE(garbage.closed_by_peer());
  }
  // The first connection still serves after the others went.
  ASSERT_TRUE(both.send(framed(wire(query("far.test", dns::RecordType::a, 3)))));
  auto r3 = both.recv_frame();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->header.id, 3);

  // UDP beside TCP in mode 3; NXDOMAIN answered over both.
  Client udp(SOCK_DGRAM, udp_port);
  ASSERT_TRUE(udp.send(wire(query("nosuch.test", dns::RecordType::a, 4))));
  auto r4 = dns::parse(udp.recv_datagram());
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header.rcode, Rcode::nx_domain);
  ASSERT_TRUE(both.send(framed(wire(query("nosuch.test", dns::RecordType::a, 5)))));
  auto r5 = both.recv_frame();
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->header.rcode, Rcode::nx_domain);
  EXPECT_EQ(r5->questions.size(), 1u);

  // A client that sends nothing is closed after the idle limit.
  Client idle(SOCK_STREAM, tcp_port);
  ASSERT_TRUE(idle.connected());
  EXPECT_TRUE(idle.closed_by_peer());
}

// Mode 1 is TCP only, mode 2 UDP only.
TEST_F(DnsServerTest, ModeSelectsTransports) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve(Strategy::fake_dns, 1));
  EXPECT_TRUE(server->tcp_endpoint());
  EXPECT_FALSE(server->udp_endpoint());
}

// A reply too long for the 2-byte length is never framed (the connection
// closes without writing); one that fits carries its exact length.
TEST(TcpFrame, LengthPrefixAndTheLimit) {
  auto name = dns::Name::from_text("big.test");
  ASSERT_TRUE(name);
  dns::Message m = dns::make_response(dns::make_query(7, *name, dns::RecordType::txt), {},
                                      Rcode::no_error);
  auto small = frame_tcp_reply(m);
  ASSERT_TRUE(small);
  const Bytes plain = wire(m);
  EXPECT_EQ(small->size(), plain.size() + 2);
  EXPECT_EQ(((*small)[0] << 8) | (*small)[1], int(plain.size()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), small->begin() + 2));

  // 300 TXT records of 255 bytes: about 78 KB.
  for (int i = 0; i < 300; ++i) {
    m.answers.push_back(dns::Record(*name, dns::RecordType::txt, dns::RecordClass::in, 60,
                                    dns::Txt{{std::string(255, 'x')}}));
  }
  auto big = frame_tcp_reply(m);
  EXPECT_FALSE(big);
}

// A flood of queries that all wait on a silent upstream: only the bound is
// in flight, the rest are dropped and counted; TCP connections beyond the
// bound are closed at once.
TEST_F(DnsServerTest, InFlightBound) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The upstream is a socket of the test that never answers.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  dns::ResolverOptions o;
  o.timeout = 60s;
  o.attempts = 1;
  local = dns::build_zorvik_dns_resolve({"127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                                        context->dial_options(), nullptr, o);
  DnsServer::Settings s;
  s.max_in_flight = 3;
  ASSERT_NO_FATAL_FAILURE(serve(Strategy::direct, 3, s));

  // Three TCP connections fit, each with a query waiting; the next one does
  // not, and neither does a query on a UDP socket.
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<Client>(SOCK_STREAM, tcp_port));
    ASSERT_TRUE(conns.back()->send(framed(wire(query("n" + std::to_string(i) + ".test")))));
  }
  ASSERT_TRUE(eventually([&] { return server->in_flight() == 3; }));
  Client over(SOCK_STREAM, tcp_port);
  EXPECT_TRUE(over.closed_by_peer());
  Client udp(SOCK_DGRAM, udp_port);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(udp.send(wire(query("flood.test"))));
  EXPECT_TRUE(eventually([&] { return server->dropped() == 51; })) << server->dropped();
  EXPECT_EQ(server->in_flight(), 3u);
  ::close(silent);
}

// kdig against the server: NOTIMP for a query without recursion, with the
// question echoed; two queries over one TCP connection.
TEST_F(DnsServerTest, Kdig) {
  if (std::system("command -v kdig >/dev/null 2>&1") != 0) GTEST_SKIP() << "kdig not installed";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(serve(Strategy::direct, 3));
  auto run = [](const std::string& args) {
    std::string out;
    FILE* p = ::popen(("timeout 30 kdig " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  const std::string port = " -p " + std::to_string(udp_port) + " @127.0.0.1 ";
  const std::string norec = run(port + "+norecurse cn.test");
  EXPECT_NE(norec.find("status: NOTIMP"), std::string::npos) << norec;
  EXPECT_NE(norec.find("cn.test."), std::string::npos) << norec;
  EXPECT_NE(norec.find("QUESTION SECTION"), std::string::npos) << norec;

  const std::string tport = " -p " + std::to_string(tcp_port) + " @127.0.0.1 ";
  const std::string two = run(tport + "+tcp +keepopen cn.test A mail.test MX");
  EXPECT_NE(two.find("1.0.1.5"), std::string::npos) << two;
  EXPECT_NE(two.find("mx.test."), std::string::npos) << two;
  EXPECT_LT(two.find("1.0.1.5"), two.find("mx.test.")) << two;

  const std::string nx = run(port + "nosuch.test");
  EXPECT_NE(nx.find("status: NXDOMAIN"), std::string::npos) << nx;
}

}  // namespace
}  // namespace zorvik::local_dns
