// The SOCKS5 UDP relay: the datagram header both ways, and the relay on
// 127.0.0.1 run through the SOCKS inbound's UDP slot, with a raw SOCKS5 UDP
// client talking to UDP echoes over IPv4 and IPv6, malformed datagrams
// dropped, and kdig's DNS queries carried through a small SOCKS5 UDP client
// to a local unbound.
#include "inbound/socks/udp_relay_server.hpp"

#include "app/routing_test_support.hpp"
#include "proxy/udp_echo_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace zorvik::socks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Takes `a` by value, so calls can be nested and the shared header constants stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Cases with a target must parse to exactly that target and payload; cases without one must fail
// with the given kind and, where given, the exact text.
TEST(UdpRelayCodec, ClientDatagramHeaders) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Address> target;  // none: dropped
    Bytes payload;
    std::string error;  // expected text when dropped ("" to skip the check)
    // Failing cases that name no kind, such as "type 2", therefore expect `other`.
    ErrorKind kind = ErrorKind::other;
  };
  // Each address is a type byte, the address and a big-endian port: 0x00 0x35 is 53, 0x01 0xbb is
  // 256 + 187 = 443. A name has a length byte first, here 4 for "a.tt".
  const Bytes v4 = {0x01, 127, 0, 0, 1, 0x00, 0x35};
  const Bytes v6 = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb};
  const Bytes name = {0x03, 4, 'a', '.', 't', 't', 0x00, 0x50};
  // In "name past the end" the length byte claims 20 bytes but only four follow. In "name not
  // utf-8", 0xC3 opens a two-byte sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"ipv4", cat(cat({0, 0, 0}, v4), text("hi")),
       Address(SocketAddr::v4({127, 0, 0, 1}, 53)), text("hi"), ""},
      {"ipv6, any RSV", cat(cat({0xFF, 0xFF, 0}, v6), text("x")),
       Address(asio::ip::make_address("2001:db8::1"), 443), text("x"), ""},
      {"name, empty payload", cat({0, 0, 0}, name), Address::domain("a.tt", 80), {}, ""},
      {"fragment", cat(cat({0, 0, 1}, v4), text("hi")), std::nullopt, {},
       "udp fragment 1 not supported", ErrorKind::unsupported},
      {"type 2", Bytes{0, 0, 0, 0x02, 1, 2, 3, 4, 0, 1}, std::nullopt, {},
       "address typr not support"},
      {"name past the end", Bytes{0, 0, 0, 0x03, 20, 'a', 'b', 0, 1}, std::nullopt, {}, "",
       ErrorKind::unexpected_eof},
      {"3 bytes", Bytes{0, 0, 0}, std::nullopt, {}, "", ErrorKind::unexpected_eof},
      {"name not utf-8", Bytes{0, 0, 0, 0x03, 2, 0xC3, 0x28, 0, 1}, std::nullopt, {},
       "address read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_udp_request(c.datagram);
    if (c.target) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->target, *c.target);
      EXPECT_EQ(Bytes(r->payload.begin(), r->payload.end()), c.payload);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
}

TEST(UdpRelayCodec, ReplyHeaders) {
  struct Case {
    const char* name;
    Address source;
    Bytes header;
  };
  // Ports are big-endian here too: 0x1f 0x90 is 31 * 256 + 144 = 8080.
  const Case cases[] = {
      {"ipv4-mapped is written as ipv4",
       Address(asio::ip::make_address("::ffff:192.0.2.1"), 53),
       {0, 0, 0, 0x01, 192, 0, 2, 1, 0x00, 0x35}},
      {"ipv4", Address(SocketAddr::v4({10, 1, 2, 3}, 8080)), {0, 0, 0, 0x01, 10, 1, 2, 3, 0x1f, 0x90}},
      {"ipv6", Address(asio::ip::make_address("2001:db8::1"), 443),
       {0, 0, 0, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}},
      {"name", Address::domain("dns.test", 53),
       {0, 0, 0, 0x03, 8, 'd', 'n', 's', '.', 't', 'e', 's', 't', 0x00, 0x35}},
  };
  const Bytes payload = text("answer");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_udp_reply(c.source, payload);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, cat(c.header, payload));
    // Equality shows that the reserve was exact: for the IPv4 case 3 + 7 + 6 = 16 bytes. It would
    // fail if serialized_len() and write_address() disagreed.
    EXPECT_EQ(r->capacity(), r->size());
  }
  // The length byte of a SOCKS5 name holds at most 255, so 256 is the shortest length that must
  // fail.
  auto too_long = build_udp_reply(Address::domain(std::string(256, 'a'), 1), payload);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::invalid_input);
}

using Echo = zorvik::testing::UdpEcho;

// A blocking UDP socket on 127.0.0.1 with a receive time limit.
int client_socket(int timeout_ms = 5000) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one on bind; local_port() reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Splits milliseconds into seconds and microseconds: 200 becomes {0, 200000} and 5000 becomes
  // {5, 0}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void send_to_port(int fd, std::uint16_t port, const Bytes& b) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Returns nullopt on a timeout or other error, but an empty vector for an empty datagram, so tests
// can tell the two apart. The buffer is larger than any UDP payload, so nothing is cut off.
std::optional<Bytes> receive(int fd, std::uint16_t* from_port = nullptr) {
  Bytes buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  if (from_port) *from_port = ntohs(from.sin_port);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Requests and replies share one layout, so the tests also use this to build the reply they
// expect, with the reply's source as `target`.
Bytes request(const Address& target, const Bytes& payload) {
  Bytes out = {0, 0, 0};
  EXPECT_TRUE(write_address(target, out));
  return cat(out, payload);
}

// Runs the relay on a thread of its own while the test body acts as a blocking client. start()
// sets everything up before that thread begins; TearDown() cancels the relay and joins the thread.
class RelayTest : public routing_test::RoutingFixture {
 protected:
  // A failed ASSERT here only returns from start(), so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void start(const std::vector<std::string>& zone = {}) {
    write_rule("default.conf", "[Rule]\nIP-CIDR,127.0.0.2/32,REJECT\n");
    auto c = base_config();
    // A resolver only for the tests that look names up.
    if (!zone.empty()) {
      // A port picked free a moment ago may be taken by the time unbound
      // binds it: try a few fresh ones.
      for (int attempt = 0; attempt < 3 && !(unbound && unbound->ready); ++attempt) {
        // Destroys the failed instance before the next one is made, as both would use the same
        // directory.
        unbound.reset();
        unbound = std::make_unique<routing_test::LocalUnbound>(dir, zone);
      }
      ASSERT_TRUE(unbound->ready);
      c.dns.platform = config::DnsPair{.secure = unbound->upstream(), .bare = unbound->upstream()};
    }
    c.ctl.proxy_mode = 2;
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    context = std::make_shared<const Context>(std::move(*built));
    auto bound = testing::run_step(
        loop, sys::UdpSocket::listen_with_opts(
                  asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                  sys::ListenOptions::engine_defaults()));
    ASSERT_TRUE(bound && *bound);
    server = std::make_shared<Socks5UdpServer>(std::move(**bound), context,
                                               std::make_shared<OutboundManager>());
    // The socket was bound to port 0, so the port the kernel chose has to be read back.
    relay_port = server->local_addr()->port();
    // The UDP-only inbound: the relay in the SOCKS inbound's slot.
    inbound = std::make_unique<Socks>(std::nullopt, udp_relay_of(server));
    // The completion handler runs on the loop's thread while the test reads `ended` from its own,
    // which is why the flag is atomic.
    asio::co_spawn(loop, inbound->run(),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr,
                                                                    Result<void>) {
                     ended = true;
                   }));
    runner = std::thread([this] { loop.run(); });
  }

  // Ends the relay (which stops every association) and waits, bounded, for
  // the io_context to run out of work.
  void TearDown() override {
    // The thread does not exist if the test skipped or start() failed early; there is then nothing
    // to cancel or join.
    if (runner.joinable()) {
      // A cancellation signal is not thread-safe, so it is emitted on the loop's own thread rather
      // than from here.
      asio::post(loop, [this] { stop.emit(asio::cancellation_type::terminal); });
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // The loop stops by itself once no work is left. After 5 s it is stopped by force, so a
      // stuck association cannot hang the test run.
      while (!loop.stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      loop.stop();
      runner.join();
    }
    inbound.reset();
    server.reset();
  }

  // Declared first and so destroyed last: the sockets and coroutines held by the later members
  // must not outlive their io_context.
  asio::io_context loop;
  asio::cancellation_signal stop;
  std::atomic<bool> ended{false};
  std::unique_ptr<routing_test::LocalUnbound> unbound;
  std::shared_ptr<const Context> context;
  std::shared_ptr<Socks5UdpServer> server;
  std::unique_ptr<Socks> inbound;
  std::thread runner;
  std::uint16_t relay_port = 0;
};

TEST_F(RelayTest, RelaysToIpv4Ipv6AndNamedTargetsAndWrapsTheReplies) {
  Echo echo4("127.0.0.1");
  Echo echo6("::1");
  ASSERT_TRUE(echo4.ok());
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_NO_FATAL_FAILURE(start({"echo.test. 300 IN A 127.0.0.1"}));
  const int fd = client_socket();
  struct Case {
    const char* name;
    Address target;
    Address source;  // of the reply
  };
  // For the named target the expected source is the echo's IP address and port, not the name that
  // was asked for.
  const Case cases[] = {
      {"ipv4", Address(echo4.addr()), Address(echo4.addr())},
      {"ipv6", Address(echo6.addr()), Address(echo6.addr())},
      {"name", Address::domain("echo.test", echo4.addr().port()), Address(echo4.addr())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = text(std::string("payload ") + c.name);
    send_to_port(fd, relay_port, request(c.target, payload));
    std::uint16_t from = 0;
    auto got = receive(fd, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(from, relay_port);  // replies leave from the relay's own address
    EXPECT_EQ(*got, request(c.source, payload));
  }
  // An empty datagram is carried too.
  send_to_port(fd, relay_port, request(Address(echo4.addr()), {}));
  auto empty = receive(fd);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, request(Address(echo4.addr()), {}));
  ::close(fd);
  // The relay has no normal end, so a set flag would mean that it had stopped while serving.
  EXPECT_FALSE(ended);
}

TEST_F(RelayTest, MalformedFragmentedAndRejectedDatagramsAreDropped) {
  Echo echo("127.0.0.1");
  // A live echo listens on the refused address, so a count of 0 shows that the rule stopped the
  // datagram, not that nobody was there.
  Echo refused("127.0.0.2");
  ASSERT_TRUE(echo.ok() && refused.ok());
  ASSERT_NO_FATAL_FAILURE(start());
  const int fd = client_socket();
  Bytes fragment = request(Address(echo.addr()), text("fragment"));
  fragment[2] = 1;
  // One datagram for each way to be dropped: FRAG of 1, unknown address type 2, a name of 40 bytes
  // with one present, a bare 3-byte prefix, and a target refused by rule.
  const Bytes bad[] = {
      fragment,
      Bytes{0, 0, 0, 0x02, 127, 0, 0, 1, 0, 1},
      Bytes{0, 0, 0, 0x03, 40, 'a'},
      Bytes{0, 0, 0},
      request(Address(refused.addr()), text("refused")),
  };
  for (const Bytes& b : bad) send_to_port(fd, relay_port, b);
  send_to_port(fd, relay_port, request(Address(echo.addr()), text("good")));
  auto got = receive(fd);
  ASSERT_TRUE(got);
  // The first reply is that of the good datagram: nothing before it went out.
  EXPECT_EQ(*got, request(Address(echo.addr()), text("good")));
  // The fragment was addressed to this echo as well, so a count of 1 shows that it was not
  // forwarded.
  EXPECT_EQ(echo.count(), 1);
  EXPECT_EQ(refused.count(), 0);
  ::close(fd);
}

// kdig asks a local plain UDP port; a small SOCKS5 UDP client behind it wraps
// each query for the local unbound and unwraps the answer.
TEST_F(RelayTest, KdigThroughASocks5UdpClient) {
  ASSERT_NO_FATAL_FAILURE(start({"dig.test. 300 IN A 127.0.0.9"}));
  // The short limits let the forwarder notice `done` soon and, when an answer is lost, return to
  // `front` in time for kdig's next try.
  const int front = client_socket(200);
  const int back = client_socket(200);
  const Address dns(SocketAddr::v4({127, 0, 0, 1}, unbound->port));
  std::atomic<bool> done{false};
  std::atomic<int> carried{0};
  std::thread forwarder([&] {
    // Longer than the 20 s allowed to kdig below, so the forwarder does not give up first.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      Bytes buf(65536);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(front, buf.data(), buf.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &len);
      // Covers the 200 ms timeout, which is the usual way round this loop, as well as an empty
      // datagram.
      if (n <= 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      send_to_port(back, relay_port, request(dns, buf));
      auto answer = receive(back);
      if (!answer) continue;
      // The parsed payload is a view into `answer`, which stays alive until the sendto below is
      // done.
      auto parsed = parse_udp_request(*answer);
      if (!parsed || parsed->target != dns) continue;
      ::sendto(front, parsed->payload.data(), parsed->payload.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
      ++carried;
    }
  });
  // `timeout 20` bounds the read loop below if kdig hangs, and 2>&1 puts its error text into the
  // failure message.
  const std::string cmd = "timeout 20 kdig @127.0.0.1 -p " + std::to_string(local_port(front)) +
                          " +notcp +timeout=3 +retry=2 +short dig.test A 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) out += line;
    ::pclose(p);
  }
  done = true;
  // The forwarder uses locals of this test by reference and both sockets, so it must be joined
  // before the descriptors are closed.
  forwarder.join();
  ::close(front);
  ::close(back);
  EXPECT_NE(out.find("127.0.0.9"), std::string::npos) << out;
  // Shows that the answer came through the relay; kdig may retry, so more than one is fine.
  EXPECT_GE(carried.load(), 1);
}

}  // namespace
}  // namespace zorvik::socks
