/*
 * Checks UDP sockets against the real kernel over loopback, reading options back from the
 * descriptor itself. The fixture's io_context drives one coroutine at a time through run, so a
 * test sends first and receives afterwards, with the datagram waiting in the kernel's queue in
 * between. Listeners ask for port 0 and tests learn the real port through local_addr. The mark
 * test changes process-wide state and has to restore it.
 */
#include "relay/sys/socket_options.hpp"
#include "relay/sys/tcp_listener.hpp"
#include "relay/sys/tcp_stream.hpp"
#include "relay/sys/sys_test_support.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zorvik::sys {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using sys::testing::read_int_option;
using sys::testing::run;

// The don't-fragment options of a socket as read back (IPV6_DONTFRAG reads
// as an error code on an IPv4 socket and is not looked at there).
struct FragmentState {
  // IP_PMTUDISC_DO while fragmentation is off, IP_PMTUDISC_DONT once it is allowed.
  int ip_mtu_discover;
  // 1 while fragmentation is off, 0 once it is allowed.
  int ipv6_dontfrag;
};

FragmentState fragment_state(int fd) {
  return {read_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER),
          read_int_option(fd, IPPROTO_IPV6, IPV6_DONTFRAG)};
}

class UdpSocketTest : public ::testing::Test {
 protected:
  // Has to outlive the sockets made on it. They are locals of the test bodies, and the fixture is
  // destroyed after the body returns.
  asio::io_context io_;
};

// Takes each way of making a socket through three states: fragmentation off as created, allowed,
// then off again. The last step shows that the option can be switched on a live socket, not just
// at creation.
TEST_F(UdpSocketTest, EverySocketStartsWithDontFragmentAndCanAllowFragmentation) {
  using Make = std::function<asio::awaitable<Result<UdpSocket>>()>;
  struct Case {
    const char* name;
    IpFamily family;
    // Makes the awaitable on demand. The endpoint and options passed in the lambdas are
    // temporaries; the coroutines take them by value, so their frames keep copies after the lambda
    // has returned.
    Make make;
  };
  const Case cases[] = {
      {"listen v4", IpFamily::v4,
       [] { return UdpSocket::listen_with_opts({ip::make_address("127.0.0.1"), 0}, {}); }},
      {"listen v6", IpFamily::v6,
       [] { return UdpSocket::listen_with_opts({ip::make_address("::1"), 0}, {}); }},
      {"outbound v4", IpFamily::v4, [] { return create_outbound_udp_socket(IpFamily::v4, {}); }},
      {"outbound v6", IpFamily::v6, [] { return create_outbound_udp_socket(IpFamily::v6, {}); }},
      {"bound outbound v4", IpFamily::v4,
       [] { return bind_outbound_udp_socket({ip::make_address("127.0.0.1"), 0}, {}); }},
      {"bound outbound v6", IpFamily::v6,
       [] { return bind_outbound_udp_socket({ip::make_address("::1"), 0}, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = run(io_, c.make());
    ASSERT_TRUE(socket) << socket.error();
    const int fd = socket->socket().native_handle();

    auto set = fragment_state(fd);
    if (c.family == IpFamily::v4) {
      EXPECT_EQ(set.ip_mtu_discover, IP_PMTUDISC_DO);
    } else {
      EXPECT_EQ(set.ipv6_dontfrag, 1);
      // The IPv4 side of a dual-stack socket follows along.
      EXPECT_EQ(set.ip_mtu_discover, IP_PMTUDISC_DO);
    }

    ASSERT_TRUE(allow_ip_fragmentation(c.family, fd));
    auto cleared = fragment_state(fd);
    EXPECT_EQ(cleared.ip_mtu_discover, IP_PMTUDISC_DONT);
    if (c.family == IpFamily::v6) {
      EXPECT_EQ(cleared.ipv6_dontfrag, 0);
    }

    // And back again.
    ASSERT_TRUE(set_disable_ip_fragmentation(c.family, fd));
    EXPECT_EQ(fragment_state(fd).ip_mtu_discover, IP_PMTUDISC_DO);
  }
}

// The process-wide mark reaches every socket opened after it is set (TCP
// dials and UDP alike) and none once it is cleared. Setting SO_MARK needs
// CAP_NET_ADMIN; without it the open fails instead of going out unmarked.
TEST_F(UdpSocketTest, ProcessSocketMarkReachesEverySocket) {
  // Clears the mark on every way out, including the early returns made by ASSERT and GTEST_SKIP;
  // otherwise later tests in this process would open marked sockets.
  struct Reset {
    ~Reset() { set_socket_mark(0); }
  } reset;
  // Opened before a mark is set, so that a process without CAP_NET_ADMIN still gets its listener
  // and a refusal below comes from the two sockets under test.
  auto listener = run(io_, TcpListener::bind_with_opts({ip::make_address("127.0.0.1"), 0},
                                                        ListenOptions::engine_defaults()));
  ASSERT_TRUE(listener) << listener.error();
  const auto target = listener->local_addr().value();
  // The order matters: 0 comes second to show that clearing works after a real mark was in force.
  for (const std::uint32_t mark : {0x2a5au, 0u}) {
    SCOPED_TRACE(mark);
    set_socket_mark(mark);
    EXPECT_EQ(socket_mark(), mark);
    auto udp = run(io_, create_outbound_udp_socket(IpFamily::v4, {}));
    auto tcp = run(io_, TcpStream::connect(target, DialOptions::engine_defaults()));
    // One refusal is enough to enter, but then both must have been refused: UDP failing while TCP
    // succeeds would mean that one path ignores the mark. With mark 0 a failure is not excused and
    // the asserts below report it.
    if (mark != 0 && (!udp || !tcp)) {
      // Only a process without CAP_NET_ADMIN gets here: refused, not unmarked.
      EXPECT_FALSE(udp);
      EXPECT_FALSE(tcp);
      GTEST_SKIP() << "no CAP_NET_ADMIN";
    }
    ASSERT_TRUE(udp) << udp.error();
    ASSERT_TRUE(tcp) << tcp.error();
    EXPECT_EQ(read_int_option(udp->socket().native_handle(), SOL_SOCKET, SO_MARK),
              static_cast<int>(mark));
    EXPECT_EQ(read_int_option(tcp->socket().native_handle(), SOL_SOCKET, SO_MARK),
              static_cast<int>(mark));
  }
}

TEST_F(UdpSocketTest, SendToAndRecvFromRoundTrip) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const ip::address ip = ip::make_address(host);
    auto server = run(io_, UdpSocket::listen_with_opts({ip, 0}, ListenOptions::engine_defaults()));
    ASSERT_TRUE(server) << server.error();
    auto client = run(io_, create_outbound_udp_socket(family_of(ip), {}));
    ASSERT_TRUE(client) << client.error();
    const auto server_ep = server->local_addr().value();

    const std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0x00};
    auto sent = run(io_, client->send_to(query, server_ep));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, query.size());

    // Larger than the query, so the comparison has to rely on the returned length of 5 and not on
    // the buffer's size.
    std::array<std::uint8_t, 64> buffer{};
    auto got = run(io_, server->recv_from(buffer));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got->first), query);
    // The source is the client's socket (bound to the unspecified address,
    // so compare ports and the loopback address the datagram came from).
    EXPECT_EQ(got->second.port(), client->local_addr().value().port());
    EXPECT_EQ(got->second.address(), ip);

    // Reply to the source address.
    const std::vector<std::uint8_t> answer = {0xab};
    ASSERT_TRUE(run(io_, server->send_to(answer, got->second)));
    // The buffer is reused. Its first byte was 0x12 from the query, so finding 0xab shows that the
    // reply was written.
    auto reply = run(io_, client->recv_from(buffer));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->first, 1u);
    EXPECT_EQ(buffer[0], 0xab);
    EXPECT_EQ(reply->second, server_ep);

    // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, so they take two
    // different fcntl queries.
    for (int fd : {server->socket().native_handle(), client->socket().native_handle()}) {
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

TEST_F(UdpSocketTest, OutboundBindAddressOfTheOtherFamilyGivesTheUnspecifiedAddress) {
  struct Case {
    IpFamily family;
    const char* bind;
    const char* expected_local;
  } cases[] = {
      {IpFamily::v4, "127.0.0.1", "127.0.0.1"},
      {IpFamily::v4, "::1", "0.0.0.0"},
      {IpFamily::v6, "::1", "::1"},
      {IpFamily::v6, "127.0.0.1", "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + (c.family == IpFamily::v6 ? " for v6" : " for v4"));
    DialOptions options;
    options.bind_address = ip::make_address(c.bind);
    auto socket = run(io_, create_outbound_udp_socket(c.family, options));
    ASSERT_TRUE(socket) << socket.error();
    auto local = socket->local_addr();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->address(), ip::make_address(c.expected_local));
    EXPECT_NE(local->port(), 0);
  }
}

TEST_F(UdpSocketTest, OutboundInterfaceBinding) {
  const int lo_index = static_cast<int>(::if_nametoindex("lo"));
  // if_nametoindex gives 0 for an unknown name, so a system without lo stops here and not in a
  // confusing comparison below.
  ASSERT_GT(lo_index, 0);
  // Covers both sides of the length limit, as Linux keeps 16 bytes for an interface name with its
  // terminating NUL. The 15-character name fits, reaches the system and comes back as ENODEV; the
  // 16-character one is refused as invalid input without a system error, so os_error is 0.
  struct Case {
    std::string name;
    bool ok;
    ErrorKind kind;
    int os_error;
  } cases[] = {
      {"lo", true, ErrorKind::other, 0},
      {"no-such-iface15", false, ErrorKind::other, ENODEV},
      {"sixteen-bytes-xx", false, ErrorKind::invalid_input, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions options;
    options.bind_interface = c.name;
    for (IpFamily family : {IpFamily::v4, IpFamily::v6}) {
      auto socket = run(io_, create_outbound_udp_socket(family, options));
      if (!c.ok) {
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().kind(), c.kind);
        EXPECT_EQ(socket.error().raw_os_error(), c.os_error);
        continue;
      }
      ASSERT_TRUE(socket) << socket.error();
      EXPECT_EQ(read_int_option(socket->socket().native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX),
                lo_index);
    }
  }
}

TEST_F(UdpSocketTest, IntoStdHandsOverANonBlockingDescriptor) {
  auto receiver = run(io_, UdpSocket::listen_with_opts({ip::make_address("127.0.0.1"), 0}, {}));
  ASSERT_TRUE(receiver);
  auto socket = run(io_, create_outbound_udp_socket(IpFamily::v4, {}));
  ASSERT_TRUE(socket);

  auto fd = std::move(*socket).into_std();
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(fd->valid());
  // into_std releases the inner socket but does not move the wrapper away, so it can still be
  // asked and reports itself closed.
  EXPECT_FALSE(socket->socket().is_open());
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  // Don't-fragment stays as the layer set it.
  EXPECT_EQ(read_int_option(fd->get(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);

  // The descriptor works on its own, and reading an empty queue does not block.
  const auto target = receiver->local_addr().value();
  const char byte = 'q';
  ASSERT_EQ(::sendto(fd->get(), &byte, 1, MSG_NOSIGNAL, target.data(), target.size()), 1);
  std::array<std::uint8_t, 8> buffer{};
  auto got = run(io_, receiver->recv_from(buffer));
  ASSERT_TRUE(got);
  EXPECT_EQ(buffer[0], 'q');
  char sink;
  // Nothing was sent to this socket, so a blocking descriptor would hang here; a non-blocking one
  // returns -1 at once.
  EXPECT_EQ(::recv(fd->get(), &sink, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(UdpSocketTest, ConnectRemoteConnectsToTheResolvedAddress) {
  auto server = run(io_, UdpSocket::listen_with_opts({ip::make_address("::1"), 0}, {}));
  ASSERT_TRUE(server);
  const auto server_ep = server->local_addr().value();

  sys::testing::TableResolver resolver;
  // Answers are keyed by host:port text. One name leads to the server's endpoint and the other to
  // an error, so both outcomes run through the same call.
  resolver.answers.emplace("dns.example:53", SocketAddr(server_ep));
  const Error lookup_failure(ErrorKind::timed_out, "lookup timed out");
  resolver.answers.emplace("slow.example:53", lookup_failure);

  auto socket = run(io_, UdpSocket::connect_remote_with_opts(
                             resolver, Address::domain("dns.example", 53), DialOptions{}));
  ASSERT_TRUE(socket) << socket.error();
  boost::system::error_code ec;
  EXPECT_EQ(socket->socket().remote_endpoint(ec), server_ep);
  EXPECT_FALSE(ec);
  // An outbound socket of the resolved address's family, don't-fragment set.
  EXPECT_TRUE(socket->local_addr().value().address().is_v6());
  EXPECT_EQ(read_int_option(socket->socket().native_handle(), IPPROTO_IPV6, IPV6_DONTFRAG), 1);
  // Checked before the second connect, which asks the resolver again.
  ASSERT_EQ(resolver.asked.size(), 1u);
  EXPECT_EQ(resolver.asked[0], Address::domain("dns.example", 53));

  auto failed = run(io_, UdpSocket::connect_remote_with_opts(
                             resolver, Address::domain("slow.example", 53), DialOptions{}));
  ASSERT_FALSE(failed);
  // Equality with the very error put in the table shows that it is passed through, neither
  // replaced nor wrapped.
  EXPECT_EQ(failed.error(), lookup_failure);
}

}  // namespace
}  // namespace zorvik::sys
