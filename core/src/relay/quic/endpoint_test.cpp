/*
 * Checks the endpoint settings and the UDP path without a QUIC connection. The settings tests call
 * endpoint_config and feed its payload limit to client_transport_config, with no traffic at all.
 * The path tests join a UdpPath to a plain loopback socket and compare what comes out with what
 * went in, datagram by datagram. The client socket has to be connected and non-blocking before the
 * path takes it, as os_socket_endpoint would have left it.
 */
#include "relay/quic/endpoint.hpp"

#include "tests/peers/peer_process.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace zorvik::quic {
namespace {

// Addresses from the documentation ranges. They only select the header overhead and appear in the
// error text; nothing is sent to them.
const SocketAddr kV4(boost::asio::ip::make_address("192.0.2.1"), 443);
const SocketAddr kV6(boost::asio::ip::make_address("2001:db8::1"), 443);

// The cases sit on both sides of the limit: 1228 - 28 and 1248 - 48 leave exactly 1200, one less
// fails. MTUs of 20 and 40 are smaller than the headers themselves and would wrap in an unsigned
// subtraction if they were not caught first.
TEST(QuicEndpointConfig, MtuGivesTheLargestPayloadOrFails) {
  struct Case {
    SocketAddr server;
    std::optional<std::uint16_t> mtu;
    std::optional<std::uint16_t> payload;  // nothing: fails
  };
  const Case cases[] = {
      {kV4, 1228, 1200},   {kV4, 1227, std::nullopt}, {kV6, 1248, 1200},
      {kV6, 1247, std::nullopt}, {kV4, 20, std::nullopt}, {kV6, 40, std::nullopt},
      {kV4, 65535, 65507}, {kV6, 1500, 1452},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.to_string() + " mtu " + std::to_string(*c.mtu));
    auto config = endpoint_config(c.server, c.mtu);
    if (!c.payload) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().kind(), ErrorKind::invalid_input);
      EXPECT_EQ(config.error().message(),
                "quic mtu " + std::to_string(*c.mtu) +
                    " leaves no room for a 1200-byte QUIC packet to " + c.server.to_string());
      continue;
    }
    ASSERT_TRUE(config);
    EXPECT_EQ(config->max_udp_payload_size, *c.payload);
    EXPECT_EQ(config->max_udp_payload, c.payload);
    // None of the accepted payloads exceeds 65527, so each passes through the upper limit
    // unchanged.
    EXPECT_EQ(client_transport_config(config->max_udp_payload)->mtu_discovery_upper_bound,
              *c.payload);
  }
}

// The two defaults differ: the endpoint sends up to 1472 bytes, while path-MTU discovery stops at
// 1452, which is 1500 less the IPv6 and UDP headers.
TEST(QuicEndpointConfig, WithoutMtu) {
  auto config = endpoint_config(kV4, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->max_udp_payload_size, 1472);
  EXPECT_FALSE(config->max_udp_payload);
  EXPECT_EQ(client_transport_config(std::nullopt)->mtu_discovery_upper_bound, 1452);
  EXPECT_EQ(config->versions,
            std::vector<std::uint32_t>(kSupportedVersions.begin(), kSupportedVersions.end()));
  // A fresh reset key per endpoint.
  auto other = endpoint_config(kV4, std::nullopt);
  EXPECT_NE(config->reset_key, other->reset_key);
}

TEST(QuicEndpointConfig, TransportSettings) {
  auto t = client_transport_config(std::nullopt);
  EXPECT_EQ(t->idle_timeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(t->keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(t->stream_receive_window, 2u * 1024 * 1024);
  EXPECT_EQ(t->receive_window, 4u * 1024 * 1024);
  EXPECT_EQ(client_transport_config(std::uint16_t{65535})->mtu_discovery_upper_bound, 65527);
}

// A batch of datagrams sent through a UDP path arrives as the same
// datagrams, each whole and in order, however the sizes group into runs for
// segmentation offload: equal runs, a shorter one ending a run, a larger one
// starting the next, more than 64 in a run, runs over 65000 bytes, one alone.
TEST(QuicUdpPath, BatchesArriveAsTheirOwnDatagrams) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  // The runs these should form: the four in "equal then shorter" go as one, "shorter in the
  // middle" splits 3 + 2, "larger after smaller" 2 + 3, seventy equal 64 + 6, and fifty of 1452
  // bytes 44 + 6. In "all different" each datagram is larger than the one before, so no run forms
  // and five single sends result.
  std::vector<Case> cases = {
      {"one", {1200}},
      {"equal then shorter", {1200, 1200, 1200, 700}},
      {"shorter in the middle", {1200, 1200, 500, 1200, 1200}},
      {"larger after smaller", {600, 600, 1452, 1452, 80}},
      {"seventy equal", std::vector<std::size_t>(70, 1000)},
      {"over 65000 bytes", std::vector<std::size_t>(50, 1452)},
      {"all different", {1, 2, 3, 4, 5}},
  };
  asio::io_context io;
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr server_addr(server.local_endpoint());
  client.connect(server.local_endpoint());
  client.non_blocking(true);  // as the endpoint makes it
  // A whole batch is sent before the first read, so the receive buffer has to hold all of it, up
  // to 72600 bytes here.
  int big = 8 << 20;
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  UdpPath path(std::move(client), server_addr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t{0});
    std::vector<std::uint8_t> batch(total);
    // The values repeat only every 256 bytes (3, 10, 17, ...), so a datagram cut at a wrong offset
    // will usually differ in content as well as in size.
    for (std::size_t i = 0; i < total; ++i) batch[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto sent = testing::run_step(io, path.send_batch(batch, c.sizes), std::chrono::seconds(10));
    ASSERT_TRUE(sent && *sent);
    std::size_t off = 0;
    // Larger than any UDP datagram, so segments that arrived joined would show up as a wrong size
    // instead of being cut to fit.
    std::vector<std::uint8_t> buf(70000);
    for (const std::size_t n : c.sizes) {
      boost::system::error_code ec;
      const std::size_t got = server.receive(asio::buffer(buf), 0, ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_EQ(got, n);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                             batch.begin() + static_cast<std::ptrdiff_t>(off)));
      off += n;
    }
    // The server socket blocks while the expected datagrams are read. It is switched over to show
    // that the queue is now empty, then back for the next case.
    server.non_blocking(true);
    boost::system::error_code ec;
    (void)server.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a datagram too many";
    server.non_blocking(false);
  }
}

// try_receive hands over what has arrived and nothing more, without waiting.
TEST(QuicUdpPath, TryReceiveTakesOnlyWhatHasArrived) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client.connect(server.local_endpoint());
  client.non_blocking(true);  // as the endpoint makes it
  // Read before the socket is moved into the path, because the server needs it as the destination.
  const auto client_end = client.local_endpoint();
  UdpPath path(std::move(client), SocketAddr(server.local_endpoint()));
  std::vector<std::uint8_t> buf(2000);
  // Nothing has been sent yet, so an empty optional is due at once; a call that waited would hang
  // here.
  EXPECT_FALSE(path.try_receive(buf));
  // Different sizes show which datagram was taken, and so that they come out in order.
  for (std::size_t n : {10, 20}) server.send_to(asio::buffer(std::vector<std::uint8_t>(n, 'x')), client_end);
  auto first = testing::run_step(io, path.receive(buf), std::chrono::seconds(10));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 10u);
  // Loopback delivers within the sender's call: the second is there already.
  auto second = path.try_receive(buf);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, 20u);
  EXPECT_FALSE(path.try_receive(buf));
}

}  // namespace
}  // namespace zorvik::quic
