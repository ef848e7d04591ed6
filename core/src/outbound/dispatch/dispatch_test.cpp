// The outbound connect and datagram dispatch: the refusals that must come
// before any socket is opened, the datagram error texts, the MTU walk, a
// Shadowsocks datagram path, a SOCKS5 UDP ASSOCIATE path through Dante to a
// UDP echo, and a relay that is closed when the protocol step fails.
#include "outbound/dispatch/dispatch.hpp"

#include "relay/tls/tls_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>


namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Counts lookups: a refusal before any socket never resolves anything.
class CountingResolver : public sys::RemoteResolver {
 public:
  // Each case makes its own resolver, so a count of 0 speaks for that case alone.
  int calls = 0;
  asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    ++calls;
    // An address that already holds a socket address resolves to itself; a name fails with an
    // error of kind other, so no test can reach DNS through this resolver.
    if (const auto* s = target.as_socket()) co_return *s;
    co_return Error(ErrorKind::other, "no names here");
  }
};

// Drives `op` on `io` for at most 20 seconds. An empty result from run_step is turned into a
// timed_out error built as a T, so T has to be a type constructible from Error, such as the Result
// types here. A hanging operation then fails its own test with a message.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto out = zorvik::testing::run_step(io, std::move(op), std::chrono::seconds(20));
  if (!out) return T(Error(ErrorKind::timed_out, "test step did not finish"));
  return std::move(*out);
}

// A filler address for chains and codecs that need one while the test is about something else. It
// is also the default of tcp_relay, so a test that expects real traffic over the chain has to pass
// its own address.
const Address kServer(ip::make_address("127.0.0.1"), 1);

RelayConfig tcp_relay(const Address& a = kServer) { return RelayConfig{RelayConfig::Tcp{a}}; }

// The TLS settings stay fixed and the caller picks the leaf, so one helper builds both TLS over
// plain TCP and TLS over a Kelmor leaf.
RelayConfig tls_relay(TcpLeaf leaf) { return RelayConfig{TlsSpec{"server.test", {}, false, leaf}}; }

// Built from the same password on every call, so separate calls yield the same key. The
// Shadowsocks round trip below relies on this to build the answering side.
shadowsocks::ShadowsocksCodec ss_codec() {
  auto c = shadowsocks::ShadowsocksCodec::create(kServer, "aes-128-gcm", "password", {});
  return *c;
}

DatagramEndpoint endpoint(DatagramLayer layer) {
  return DatagramEndpoint{Address(ip::make_address("127.0.0.1"), 9), std::move(layer)};
}

// std::nullopt stands for a udp layer with no "mtu" set, which is different from a layer with some
// default value.
DatagramLayer udp_layer(std::optional<std::uint16_t> mtu) {
  return DatagramLayer{DatagramLayer::Udp{mtu}};
}

TEST(DatagramDispatch, RefusalsBeforeAnySocket) {
  KelmorLeaf kelmor;
  kelmor.addr = kServer;
  SarnixSpec sarnix;
  sarnix.inner = SarnixInner{SarnixInner::Tcp{kServer}};
  const RelayConfig sarnix_relay{sarnix};
  SarnixSpec sarnix_on_kelmor;
  sarnix_on_kelmor.inner = SarnixInner{kelmor};
  const RelayConfig sarnix_kelmor_relay{sarnix_on_kelmor};
  // A complete datagram setting, so the cases that carry it can only be refused for their kind or
  // their chain, not for a missing `datagram`.
  const auto with_dgram = endpoint(udp_layer(1400));

  // `want` is an owned string because two of the texts are put together at run time from the
  // chain's debug_string.
  struct Case {
    const char* name;
    OutboundConf conf;
    std::string want;
  };
  // The first three cases are refused for their kind although a datagram endpoint is configured.
  // The fourth has a kind that can carry UDP but no endpoint. The rest have both and fail on the
  // transport: TLS on a Kelmor leaf has a text of its own, while the SOCKS5 cases over Sarnix get
  // the general one that prints the whole chain.
  const Case cases[] = {
      {"vless", OutboundConf{{}, OutboundKind{OutboundKind::Vless{tcp_relay(), "uuid"}}, with_dgram, std::nullopt, 0},
       "this outbound does not support udp"},
      {"anytls",
       OutboundConf{{}, OutboundKind{OutboundKind::AnyTls{tcp_relay(), "pw", "agent"}}, with_dgram, std::nullopt, 0},
       "this outbound does not support udp"},
      {"obfs",
       OutboundConf{{}, OutboundKind{OutboundKind::ShadowsocksObfs{tcp_relay(), ss_codec(), "h", "/"}},
                    with_dgram, std::nullopt, 0},
       "this outbound does not support udp"},
      {"no datagram",
       OutboundConf{{}, OutboundKind{OutboundKind::Shadowsocks{tcp_relay(), ss_codec()}}, std::nullopt, std::nullopt, 0},
       "this outbound has no `datagram` configured"},
      {"shadowsocks over tls",
       OutboundConf{{}, OutboundKind{OutboundKind::Shadowsocks{tls_relay(TcpLeaf{TcpTarget{kServer}}), ss_codec()}},
                    with_dgram, std::nullopt, 0},
       "shadowsocks udp only supports a plain tcp or kelmor transport"},
      {"socks5 over tls on kelmor",
       OutboundConf{{}, OutboundKind{OutboundKind::Socks5{tls_relay(TcpLeaf{kelmor}), std::nullopt}},
                    with_dgram, std::nullopt, 0},
       "socks5 udp over tls/reality cannot run over a kelmor leaf (QUIC would bypass the tunnel)"},
      {"socks5 over sarnix",
       OutboundConf{{}, OutboundKind{OutboundKind::Socks5{sarnix_relay, std::nullopt}}, with_dgram, std::nullopt, 0},
       "socks5 udp: unsupported transport " + debug_string(sarnix_relay)},
      // Datagrams have no path through a Sarnix session, over a Kelmor leaf
      // as over TCP.
      {"socks5 over sarnix on kelmor",
       OutboundConf{{}, OutboundKind{OutboundKind::Socks5{sarnix_kelmor_relay, std::nullopt}}, with_dgram,
                    std::nullopt, 0},
       "socks5 udp: unsupported transport " + debug_string(sarnix_kelmor_relay)},
      {"shadowsocks over sarnix on kelmor",
       OutboundConf{{}, OutboundKind{OutboundKind::Shadowsocks{sarnix_kelmor_relay, ss_codec()}}, with_dgram,
                    std::nullopt, 0},
       "shadowsocks udp only supports a plain tcp or kelmor transport"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingResolver resolver;
    ContextDialer dialer(resolver, sys::DialOptions{});
    auto r = run(io, connect_udp(c.conf, dialer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::unsupported, c.want));
    EXPECT_EQ(resolver.calls, 0);
  }
}

// A SOCKS5 line over TLS carries its UDP as QUIC datagrams to the same
// address (the Go SOCKS5-over-QUIC peer, which relays to an echo here); a
// certificate for another name fails the set-up with the handshake text.
TEST(DatagramDispatch, Socks5OverTlsTakesQuicDatagrams) {
  tls::testing::TrustedPeer peer({SOCKS5QUIC_PEER_PATH}, {});
  // Port 0 is taken as a peer that did not come up; its log is the only clue to why, so it goes
  // into the failure.
  ASSERT_NE(peer.port, 0) << peer.log();
  const Address server(ip::make_address("127.0.0.1"), peer.port);
  asio::io_context io;
  // Binding to port 0 lets the kernel choose a free port, which is why echo_addr is read from the
  // socket after the bind.
  ip::udp::socket echo(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const Address echo_addr(echo.local_endpoint());
  // Answers one datagram and ends. That is enough, because only the "localhost" round gets as far
  // as sending; a second payload in this test would need a loop here.
  asio::co_spawn(
      io,
      [&echo]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf;
        ip::udp::endpoint from;
        auto [ec, n] = co_await echo.async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
        if (!ec) co_await echo.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  // Both rounds dial the same peer and differ only in the name the certificate is checked against,
  // so the different outcome can only come from that check.
  for (const char* name : {"localhost", "other.test"}) {
    SCOPED_TRACE(name);
    // endpoint() names port 9, yet the round trip succeeds against the peer's port. The QUIC path
    // therefore takes its address from the leaf of the TLS chain and not from the datagram
    // endpoint.
    OutboundConf conf{{}, OutboundKind{OutboundKind::Socks5{
                              RelayConfig{TlsSpec{name, {}, false, TcpLeaf{TcpTarget{server}}}},
                              std::nullopt}},
                      endpoint(udp_layer(std::nullopt)), std::nullopt, 0};
    CountingResolver resolver;
    ContextDialer dialer(resolver, sys::DialOptions{});
    auto path = run(io, connect_udp(conf, dialer));
    if (std::string(name) != "localhost") {
      ASSERT_FALSE(path);
      // Only the start of the text is compared, which leaves any further detail after the
      // certificate error free to vary.
      EXPECT_TRUE(path.error().to_string().starts_with(
          "tls_socks5 quic handshake failed: certificate verify failed"))
          << path.error();
      continue;
    }
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->is_socks5());
    // 700 bytes plus the headers stay below the 1200-byte UDP payload that every QUIC path has to
    // carry, so the payload fits in one datagram without any path MTU discovery.
    const std::vector<std::uint8_t> payload(700, 0x5a);
    auto sent = run(io, path->send(echo_addr, payload));
    ASSERT_TRUE(sent) << sent.error();
    std::vector<std::uint8_t> buf(2048);
    auto got = run(io, path->recv(buf));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, payload.size());
    // The address handed back is that of the echo behind the relay, not of the QUIC peer that
    // delivered the datagram.
    EXPECT_EQ(got->second, echo_addr);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  }
  // The peer reports its own failed checks as "FAIL" in its log, so a round trip that looks right
  // here can still fail the test.
  EXPECT_EQ(peer.log().find("FAIL"), std::string::npos) << peer.log();
}

TEST(DatagramDispatch, MtuOfTheInnermostUdpLayer) {
  // The walk has to go inwards twice, from Shadowsocks to SOCKS5 to udp, before it meets the 1400.
  // The second check shows that a udp layer without an MTU yields nothing instead of a default.
  DatagramLayer nested{DatagramLayer::Shadowsocks{
      "aes-128-gcm", "pw", {}, DatagramLayer{DatagramLayer::Socks5{udp_layer(1400)}}}};
  EXPECT_EQ(datagram_mtu(endpoint(nested)), std::optional<std::uint16_t>(1400));
  EXPECT_EQ(datagram_mtu(endpoint(udp_layer(std::nullopt))), std::nullopt);
}

// A Shadowsocks datagram path over a plain UDP leaf: the packet reaches the
// endpoint sealed (not the payload in clear), and a sealed reply opens.
TEST(DatagramDispatch, ShadowsocksOverUdpLeaf) {
  asio::io_context io;
  ip::udp::socket server(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  // The relay chain points at the filler port 1 while the datagram endpoint is the socket above.
  // The packet arriving there shows that this path sends to the endpoint and does not need the
  // chain's address.
  OutboundConf conf{{}, OutboundKind{OutboundKind::Shadowsocks{tcp_relay(), ss_codec()}},
                    DatagramEndpoint{Address(server.local_endpoint()), udp_layer(1400)}, std::nullopt, 0};
  CountingResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  auto path = run(io, connect_udp(conf, dialer));
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_shadowsocks());
  const std::string payload = "datagram payload";
  const Address target = Address::domain("example.test", 53);
  auto sent = run(io, path->send(target, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                   payload.size())));
  ASSERT_TRUE(sent) << sent.error();
  // The count is the payload's 16 bytes, not the length of the sealed packet, which is larger by
  // the target address and the cipher's overhead.
  EXPECT_EQ(*sent, payload.size());
  std::vector<std::uint8_t> packet(2048);
  ip::udp::endpoint from;
  // The send has completed, so the blocking receive finds its datagram on loopback. `from` is kept
  // because the reply must go back to the very port the client's socket uses.
  const std::size_t n = server.receive_from(asio::buffer(packet), from);
  // Cut to the received length before decryption: the codec takes the whole vector as the packet,
  // and trailing zeros from the 2048-byte buffer would break the authentication tag.
  packet.resize(n);
  // std::search returns the end iterator when nothing matches, so equality means that the clear
  // payload appears nowhere in the packet.
  EXPECT_EQ(std::search(packet.begin(), packet.end(), payload.begin(), payload.end()), packet.end());

  // The server side of the same cipher answers from the target.
  auto codec = shadowsocks::UdpPacketCodec::create(shadowsocks::ShadowsocksMethod::aes_128_gcm,
                                                   ss_codec().key, ss_codec().identity_keys);
  ASSERT_TRUE(codec);
  // Decrypts in place: afterwards the payload stands at the start of `packet`, and payload_len
  // says how much of the buffer belongs to it.
  auto opened = codec->decrypt_recv_buffer(packet);
  ASSERT_TRUE(opened);
  // On a packet from client to server the field called source carries the address the client wants
  // to reach, hence the comparison with the target.
  EXPECT_EQ(opened->source, target);
  EXPECT_EQ(std::string(packet.begin(), packet.begin() + opened->payload_len), payload);
  shadowsocks::Bytes reply;
  const std::string answer = "answer";
  ASSERT_TRUE(codec->encrypt_send_buffer(target, {}, shadowsocks::ByteView(
      reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()), reply));
  server.send_to(asio::buffer(reply), from);
  std::vector<std::uint8_t> buf(2048);
  auto got = run(io, path->recv(buf));
  ASSERT_TRUE(got) << got.error();
  // The sender reported is the address sealed inside the reply, here still the domain name and
  // port 53, not the loopback address the packet came from.
  EXPECT_EQ(got->second, target);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->first), answer);
}

// The SOCKS5 datagram half against Dante on 127.0.0.1: the association is
// made over the control connection the chain dials, and datagrams of several
// sizes reach a UDP echo origin and come back from it, byte for byte.
TEST(DatagramDispatch, Socks5UdpAssociateThroughDante) {
  // Declared before the process, so it is destroyed after it and the config, log and pid files
  // stay in place as long as the PeerProcess object exists.
  zorvik::testing::TempDir dir;
  // The port has to be known before the daemon starts, because it is written into its config text.
  const std::uint16_t port = zorvik::testing::free_loopback_port();
  // Dante blocks what no rule passes. The first socks rule lets loopback clients open
  // associations; the udpreply rule covers the way back, and without it the echo's answers would
  // be dropped and only the sending half would work.
  const std::string conf_text =
      "logoutput: " + dir.file("danted.log") + "\n"
      "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n"
      "socksmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
      "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
  zorvik::testing::PeerProcess dante(
      std::vector<std::string>{"danted", "-f", dir.write("danted.conf", conf_text), "-N", "1",
                               "-p", dir.file("danted.pid")},
      dir.file("stderr.log"));
  // Reads both files at the time of the call, so a failure message shows what the daemon had
  // written up to that moment.
  auto log = [&] {
    return zorvik::testing::read_file_text(dir.file("danted.log")) +
           zorvik::testing::read_file_text(dir.file("stderr.log"));
  };
  // Waits until the daemon listens; connecting earlier would be refused and look like a dispatch
  // failure.
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(port)) << log();

  asio::io_context io;
  ip::udp::socket origin(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Large enough for the biggest UDP datagram, so the echo itself never cuts a payload short.
    std::vector<std::uint8_t> buf(65536);
    for (int i = 0; i < 64; ++i) {
      ip::udp::endpoint from;
      auto [ec, n] = co_await origin.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await origin.async_send_to(asio::buffer(buf.data(), n), from,
                                    asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);

  const Address server(ip::make_address("127.0.0.1"), port);
  OutboundConf conf{{}, OutboundKind{OutboundKind::Socks5{tcp_relay(server), std::nullopt}},
                    DatagramEndpoint{server, udp_layer(1400)}, std::nullopt, 0};
  CountingResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  auto path = run(io, connect_udp(conf, dialer));
  ASSERT_TRUE(path) << path.error() << "\n" << log();
  EXPECT_TRUE(path->is_socks5());

  const Address target(origin.local_endpoint());
  // The largest size stays under the configured MTU of 1400 with the SOCKS5 UDP header included:
  // for an IPv4 target that header takes 10 bytes, so 1300 becomes 1310.
  for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{1300}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> payload(size);
    // Since 31 is odd, 256 neighbouring bytes all differ, and a shifted or repeated block is
    // noticed. Adding the size gives each round its own first byte: 1 for size 1, 0 for 512 and 20
    // for 1300, so a late datagram from an earlier round cannot pass.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + size);
    auto sent = run(io, path->send(target, std::span<const std::uint8_t>(payload)));
    ASSERT_TRUE(sent) << sent.error() << "\n" << log();
    EXPECT_EQ(*sent, size);
    std::vector<std::uint8_t> buf(2048);
    auto got = run(io, path->recv(buf));
    ASSERT_TRUE(got) << got.error() << "\n" << log();
    EXPECT_EQ(got->second, target);
    // Trimmed to the received length so that the comparison checks the length as well as the
    // bytes.
    buf.resize(got->first);
    EXPECT_EQ(buf, payload);
  }
  origin.close();
}

// Every failure of a classic SOCKS5 UDP association reaches the caller as one
// error of kind other, "socks5 udp associate err:" and the failure's own
// text: a control connection that cannot be dialled, and servers that refuse
// the method or the association.
TEST(DatagramDispatch, Socks5AssociationFailuresAreOneError) {
  struct Case {
    const char* name;
    // The bytes the scripted server sends in answer to the greeting.
    std::vector<std::uint8_t> method_reply;  // empty: nothing listens
    // Empty when the script ends after the method reply and closes the connection.
    std::vector<std::uint8_t> associate_reply;
    std::string text;
  };
  // The replies are raw SOCKS5. {5, 0xff} is version 5 with no acceptable method; {5, 7, 0, 1,
  // ...} is reply code 7, command not supported, followed by an all-zero IPv4 address and port, 10
  // bytes in all. Error 111 is Linux's ECONNREFUSED.
  const Case cases[] = {
      {"dial refused", {}, {}, "socks5 udp associate err:connect remote [{server}] err:Connection "
                               "refused (os error 111)"},
      {"no acceptable method", {5, 0xff}, {},
       "socks5 udp associate err:socks5 server did not accept any offered auth method (chose "
       "0xff)"},
      {"association refused", {5, 0}, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0},
       "socks5 udp associate err:Command not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    // The port is read before the acceptor may be closed below. The refused case needs a port that
    // was just free and now has no listener.
    const Address server(ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
    if (c.method_reply.empty()) {
      acceptor.close();
    } else {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        ip::tcp::socket peer(io);
        auto [aec] = co_await acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        // With no credentials configured the client offers one method, so its greeting is exactly
        // 3 bytes: version, method count and method.
        std::array<std::uint8_t, 3> greeting{};
        co_await asio::async_read(peer, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(peer, asio::buffer(c.method_reply), asio::as_tuple(asio::use_awaitable));
        if (c.associate_reply.empty()) co_return;
        std::array<std::uint8_t, 10> request{};  // an IPv4 request address
        co_await asio::async_read(peer, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(request[1], 3) << "UDP ASSOCIATE";
        co_await asio::async_write(peer, asio::buffer(c.associate_reply),
                                   asio::as_tuple(asio::use_awaitable));
        // Hold the connection until the client has read the reply and gone.
        std::array<std::uint8_t, 1> rest{};
        co_await peer.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
      }, asio::detached);
    }
    const OutboundConf conf{{}, OutboundKind{OutboundKind::Socks5{tcp_relay(server), std::nullopt}},
                            DatagramEndpoint{server, udp_layer(std::nullopt)}, std::nullopt, 0};
    CountingResolver resolver;
    ContextDialer dialer(resolver, sys::DialOptions{});
    auto r = run(io, connect_udp(conf, dialer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    std::string want = c.text;
    // The port is known only at run time, so the table holds the 8-character marker "{server}",
    // replaced here; texts without it stay as they are.
    if (auto at = want.find("{server}"); at != std::string::npos) {
      want.replace(at, 8, server.to_string());
    }
    EXPECT_EQ(r.error().to_string(), want);
  }
}

TEST(StreamDispatch, RefusalsBeforeAnySocket) {
  struct Case {
    const char* name;
    OutboundKind kind;
    Address target;
    Error want;
  };
  const Address target = Address::domain("example.test", 443);
  // A default VlessXhttpH3 has an empty uuid, hence "got 0", and it is refused before any lookup.
  // The long-name case also carries the invalid uuid "uuid", but the error is about the name, so
  // the name check comes first.
  const Case cases[] = {
      {"h3 with a bad uuid", OutboundKind{OutboundKind::VlessXhttpH3{}}, target,
       Error(ErrorKind::other, "expected 32 hex chars, got 0")},
      {"long name", OutboundKind{OutboundKind::Vless{tcp_relay(), "uuid"}},
       Address::domain(std::string(256, 'a'), 443),
       Error(ErrorKind::invalid_input,
             "host name of 256 bytes is longer than 255 bytes and cannot be sent")},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingResolver resolver;
    ContextDialer dialer(resolver, sys::DialOptions{});
    ConnectContext cc;
    auto r = run(io, connect(c.kind, dialer, c.target, cc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(resolver.calls, 0);
  }
  // The boundary from the other side: 255 bytes is still accepted, and an empty optional means no
  // error.
  EXPECT_FALSE(check_target_name(Address::domain(std::string(255, 'a'), 1)));
}

TEST(StreamDispatch, ProtocolFailureAfterTheDialClosesTheRelay) {
  asio::io_context io;
  // One listener serves all cases. The kernel completes each TCP connection into the backlog, so
  // the dial succeeds although accept is called only after connect has returned. Each case must
  // take out its own connection, or the next one would look at the wrong socket.
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const Address leaf(ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
  const Address target = Address::domain("example.test", 443);
  struct Case {
    const char* name;
    OutboundKind kind;
    std::string want;
  };
  const Case cases[] = {
      {"vless uuid of 31 digits", OutboundKind{OutboundKind::Vless{tcp_relay(leaf), std::string(31, 'a')}},
       "expected 32 hex chars, got 31"},
      {"shadowtls under sarnix with a bad sni",
       OutboundKind{OutboundKind::Socks5{
           [&] {
             SarnixSpec sarnix;
             ShadowTlsSpec inner;
             // A blank and an exclamation mark cannot stand in a host name, so this SNI is
             // refused. Placed below the Sarnix layer, it shows that a failure deep in the chain
             // also closes the leaf socket.
             inner.sni = "a b!";
             inner.inner = TcpLeaf{TcpTarget{leaf}};
             sarnix.inner = SarnixInner{inner};
             return RelayConfig{sarnix};
           }(),
           std::nullopt}},
       "not support protocal:sni wrong!"},
      // The server name is checked before any byte of the handshake goes out.
      {"shadowtls v3 empty sni",
       OutboundKind{OutboundKind::ShadowsocksShadowTls{tcp_relay(leaf), ss_codec(), "pw", "", {}, {}}},
       "not support protocal:sni wrong!"},
      {"shadowtls v2 sni with a blank",
       OutboundKind{
           OutboundKind::ShadowsocksShadowTls{tcp_relay(leaf), ss_codec(), "pw", "a b!", {}, "v2"}},
       "not support protocal:sni wrong!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingResolver resolver;
    ContextDialer dialer(resolver, sys::DialOptions{});
    ConnectContext cc;
    auto r = run(io, connect(c.kind, dialer, target, cc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
    ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::array<char, 1> b{};
    boost::system::error_code ec;
    // Zero bytes with eof proves two things at once: nothing was written before the failure, and
    // the socket was closed in order. A socket still open would keep this read waiting, and stray
    // bytes would be returned first.
    EXPECT_EQ(peer.read_some(asio::buffer(b), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// A SOCKS5 server that accepts and never answers: the stream connect and the
// UDP association each give up after the dialer's time limit (the association
// with its own error around the timed-out text), and the control connection is closed (the server reads the greeting,
// then the end of the stream).
TEST(StreamDispatch, SilentSocks5ServerTimesOutAndIsClosed) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const Address server(ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
  const std::string want = "socks5 handshake with [" + server.to_string() + "] timeout";
  const OutboundConf conf{{}, OutboundKind{OutboundKind::Socks5{tcp_relay(server), std::nullopt}},
                          DatagramEndpoint{server, udp_layer(std::nullopt)}, std::nullopt, 0};
  CountingResolver resolver;
  // The 300 ms limit is far below the 20 seconds of run(), so the dialer's own time limit ends the
  // operation first.
  ContextDialer dialer(resolver, sys::DialOptions{}, std::chrono::milliseconds(300));

  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp associate" : "connect");
    // The two calls return different Result types, so the error is copied into one variable for
    // the shared checks below. Both branches leave the test if there is no error, so it is set
    // when read.
    std::optional<Error> failure;
    if (udp) {
      auto r = run(io, connect_udp(conf, dialer));
      ASSERT_FALSE(r);
      failure = r.error();
    } else {
      ConnectContext cc;
      auto r = run(io, connect(conf.kind, dialer, Address::domain("example.test", 80), cc));
      ASSERT_FALSE(r);
      failure = r.error();
    }
    if (udp) {
      // The association's one error, carrying the time limit's text.
      EXPECT_EQ(failure->kind(), ErrorKind::other);
      EXPECT_EQ(failure->to_string(), "socks5 udp associate err:" + want);
    } else {
      EXPECT_EQ(failure->kind(), ErrorKind::timed_out);
      // run() also reports timed_out when it gives up, so the kind alone would not show whose
      // limit expired; the handshake text does.
      EXPECT_NE(failure->to_string().find(want), std::string::npos) << failure->to_string();
    }

    ip::tcp::socket peer(io);
    acceptor.accept(peer);
    // Bounded: a connection left open would otherwise keep this read waiting.
    std::array<char, 16> b{};
    std::size_t greeting = 0;
    bool closed = false;
    // At most 50 waits of 100 ms, about 5 seconds, before the connection counts as left open.
    for (int i = 0; i < 50 && !closed; ++i) {
      pollfd p{peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // poll reports a closed connection as readable too, and recv then returns 0. An error such
      // as a reset also counts as closed, while positive counts add up in `greeting` in case the
      // bytes arrive in pieces.
      const ssize_t n = ::recv(peer.native_handle(), b.data(), b.size(), 0);
      if (n <= 0) closed = true;
      else greeting += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(greeting, 3u);  // version, one method, "no authentication"
  }
}

}  // namespace
}  // namespace zorvik
