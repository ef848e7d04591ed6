// Leaf dialing against loopback listeners, a resolver double and a real
// unbound (a name with A and AAAA records must be dialled over IPv4).
#include "relay/leaf/leaf.hpp"

#include "app/dns/dns_client.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <map>

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using zorvik::testing::run_step;

// Resolver double that answers from the names table, so most of these tests need no DNS server. A
// target that is already a socket address passes through, and a name missing from the table gives
// an error.
class MapResolver : public sys::RemoteResolver {
 public:
  std::map<std::string, SocketAddr> names;
  // Goes up before the target is examined, so literal addresses count too. A value of zero shows
  // that a dial did not reach the resolver.
  int calls = 0;
  asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    ++calls;
    if (const auto* s = target.as_socket()) co_return *s;
    auto it = names.find(target.as_domain()->name);
    if (it == names.end()) co_return Error(ErrorKind::other, "[DNS] lookup failed");
    co_return it->second.with_port(target.port());
  }
};

// Drives one operation to its end on the test's io_context. A step that takes longer than 20
// seconds becomes a timed_out error, so T must be constructible from an Error.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto out = run_step(io, std::move(op), std::chrono::seconds(20));
  if (!out) return T(Error(ErrorKind::timed_out, "test step did not finish"));
  return std::move(*out);
}

// Dials the same listener by literal address and by name, with no_delay off and then on, so an
// option that was ignored would fail one of the two cases.
TEST(LeafDial, TcpLeafRecordsLocalAddressAndNoDelay) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  MapResolver resolver;
  resolver.names["server.test"] = SocketAddr(ip::make_address("127.0.0.1"), 0);

  struct Case {
    Address addr;
    bool no_delay;
  };
  const Case cases[] = {
      {Address(ip::make_address("127.0.0.1"), port), false},
      {Address::domain("server.test", port), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.to_string());
    sys::DialOptions options;
    options.tcp.no_delay = c.no_delay;
    ContextDialer dialer(resolver, options);
    TcpLeaf tcp_leaf{TcpTarget{c.addr}};
    auto leaf = run(io, leaf::dial_context(leaf_of(tcp_leaf), dialer));
    ASSERT_TRUE(leaf) << leaf.error();
    ip::tcp::socket accepted(io);
    // The finished connection already waits in the listener's backlog, so this blocking accept
    // returns without running the io_context.
    acceptor.accept(accepted);
    auto local = leaf->local_addr();
    ASSERT_TRUE(local);
    // The address the leaf reports must be the one the listening side sees as its peer.
    EXPECT_EQ(*local, SocketAddr(accepted.remote_endpoint()));
    auto nodelay = leaf->nodelay();
    ASSERT_TRUE(nodelay);
    EXPECT_EQ(*nodelay, c.no_delay);

    // Bytes written to the leaf stream reach the peer unchanged.
    AnyStream stream = std::move(*leaf).into_stream();
    // The accepted side writes and the leaf stream reads. async_read completes once all five bytes
    // are in or an error occurs, so a split delivery does not matter.
    const std::string hello = "hello";
    asio::write(accepted, asio::buffer(hello));
    std::string got(5, '\0');
    auto read = run(io, [&]() -> asio::awaitable<Result<std::size_t>> {
      auto [ec, n] = co_await asio::async_read(stream, asio::buffer(got),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_code(ec);
      co_return n;
    }());
    ASSERT_TRUE(read);
    EXPECT_EQ(got, hello);
  }
}

// Both failures, one from the lookup and one from the connect, must come through dial_context with
// the error kind they started with.
TEST(LeafDial, ResolverAndConnectErrorsComeBackUnchanged) {
  asio::io_context io;
  MapResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  TcpLeaf unknown{TcpTarget{Address::domain("missing.test", 80)}};
  auto r = run(io, leaf::dial_context(leaf_of(unknown), dialer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::other, "[DNS] lookup failed"));

  // A port nobody listens on: the refusal, with its kind.
  std::uint16_t closed = zorvik::testing::free_loopback_port();
  TcpLeaf refused{TcpTarget{Address(ip::make_address("127.0.0.1"), closed)}};
  r = run(io, leaf::dial_context(leaf_of(refused), dialer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::connection_refused);
}

// The leaf must fail with its own error before any lookup or connect. The resolver counts literal
// addresses as well, so zero calls proves the dial stopped earlier.
TEST(LeafDial, KelmorLeafWithoutTunnelClientFailsClearly) {
  asio::io_context io;
  MapResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  KelmorLeaf k;
  k.addr = Address(ip::make_address("10.0.0.1"), 443);
  TcpLeaf leaf{k};
  auto r = run(io, leaf::dial_context(leaf_of(leaf), dialer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kelmor_unavailable());
  EXPECT_EQ(resolver.calls, 0);
}

TEST(LeafDatagram, UdpSendAndReceive) {
  asio::io_context io;
  ip::udp::socket peer(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  MapResolver resolver;
  auto socket = run(io, sys::UdpSocket::connect_remote_with_opts(
                            resolver, Address(peer.local_endpoint()), sys::DialOptions{}));
  ASSERT_TRUE(socket) << socket.error();
  auto local = socket->local_addr();
  ASSERT_TRUE(local);
  LeafDatagram d = LeafDatagram::udp(std::move(*socket));

  const std::vector<std::uint8_t> ping = {1, 2, 3};
  auto sent = run(io, d.send(ping));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 3u);
  std::array<std::uint8_t, 16> buf{};
  ip::udp::endpoint from;
  EXPECT_EQ(peer.receive_from(asio::buffer(buf), from), 3u);
  // The peer must see the datagram come from the very address the socket reported as its own.
  EXPECT_EQ(from, *local);
  peer.send_to(asio::buffer(std::string("pong!")), from);
  auto got = run(io, d.recv(buf));
  ASSERT_TRUE(got);
  // The same buffer held the peer's copy of the ping, so only the first *got bytes are compared.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *got), "pong!");
}

// A name with both A and AAAA records goes to the IPv4 address: the only
// listener is on 127.0.0.1, so a dial to ::1 would be refused.
TEST(LeafDial, NameWithBothFamiliesDialsIpv4ThroughUnbound) {
  zorvik::testing::TempDir dir;
  const std::uint16_t dns_port = zorvik::testing::free_loopback_port(SOCK_DGRAM);
  // The root zone is refused and test. is static, so answers come from the local data and no query
  // leaves the machine. do-ip6 only turns off IPv6 transport; the AAAA record is still served.
  const std::string conf =
      "server:\n"
      "  verbosity: 1\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
      "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
      "  directory: \"" + dir.path().string() + "\"\n"
      "  num-threads: 1\n  so-reuseport: no\n  do-ip6: no\n"
      "  module-config: \"iterator\"\n"
      "  access-control: 127.0.0.0/8 allow\n"
      "  interface: 127.0.0.1@" + std::to_string(dns_port) + "\n"
      "  local-zone: \".\" refuse\n"
      "  local-zone: \"test.\" static\n"
      "  local-data: \"both.test. 300 IN AAAA ::1\"\n"
      "  local-data: \"both.test. 300 IN A 127.0.0.1\"\n"
      "remote-control:\n  control-enable: no\n";
  // unbound stays in the foreground with -d, and setpriv has the kernel kill it if its parent
  // dies, so an aborted test leaves no server behind.
  zorvik::testing::PeerProcess unbound(
      {"setpriv", "--pdeathsig", "KILL", "unbound", "-d", "-c", dir.write("unbound.conf", conf)},
      dir.file("unbound.log"));
  // unbound serves TCP on the same port as UDP, so an accepted TCP connection shows that it is up.
  // Its log is printed if it is not.
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(dns_port))
      << zorvik::testing::read_file_text(dir.file("unbound.log"));

  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto dns = DnsClient::build({"127.0.0.1:" + std::to_string(dns_port)}, std::nullopt,
                              sys::DialOptions::engine_defaults());
  ContextDialer dialer(*dns, sys::DialOptions{});
  TcpLeaf both{TcpTarget{Address::domain("both.test", acceptor.local_endpoint().port())}};
  auto leaf = run(io, leaf::dial_context(leaf_of(both), dialer));
  ASSERT_TRUE(leaf) << leaf.error();
  auto local = leaf->local_addr();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_ipv4());
}

}  // namespace
}  // namespace zorvik
