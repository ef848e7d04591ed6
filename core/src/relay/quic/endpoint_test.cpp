#include "relay/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::quic {
namespace {

const SocketAddr kV4(boost::asio::ip::make_address("192.0.2.1"), 443);
const SocketAddr kV6(boost::asio::ip::make_address("2001:db8::1"), 443);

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
    EXPECT_EQ(client_transport_config(config->max_udp_payload)->mtu_discovery_upper_bound,
              *c.payload);
  }
}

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

}  // namespace
}  // namespace zorvik::quic
