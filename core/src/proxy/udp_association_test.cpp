// UDP associations: the table (capacity, idle expiry with a hand-moved clock,
// keep-alive refresh, full queues) and real associations on loopback: direct
// IPv4 and IPv6 targets, host names resolved IPv4 first, rejected and
// unroutable targets dropped while others flow, sockets closed when the
// association goes, and the proxy path through Dante (SOCKS5) and ss-server.
#include "proxy/udp_association.hpp"

#include "app/routing_test_support.hpp"
#include "proxy/udp_echo_test_support.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "tests/peers/dante_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Polls `done` every 10 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// ---------------------------------------------------------------------------
// The table

struct ManualClock {
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  std::shared_ptr<time_point> now_ptr = std::make_shared<time_point>();
  time_point now() const { return *now_ptr; }
  void advance(duration d) { *now_ptr += d; }
};

// Associations whose queues nobody reads, so the tests see exactly what the
// table queued and which entries it let go.
struct FakeAssociations {
  asio::io_context io;
  std::vector<std::shared_ptr<UdpPacketChannel>> channels;
  std::vector<SocketAddr> peers;
  std::shared_ptr<std::vector<SocketAddr>> stopped = std::make_shared<std::vector<SocketAddr>>();
  std::size_t queue = kUdpPacketQueue;

  UdpAssociationFactory factory() {
    return [this](const SocketAddr& peer) {
      auto ch = std::make_shared<UdpPacketChannel>(io.get_executor(), queue);
      channels.push_back(ch);
      peers.push_back(peer);
      auto stopped_list = stopped;
      return UdpAssociation(ch, [stopped_list, peer] { stopped_list->push_back(peer); });
    };
  }
};

SocketAddr client(std::uint16_t n) { return SocketAddr::v4({127, 0, 0, 1}, n); }
const Address kTarget = Address::domain("origin.test", 53);
const Bytes kPayload = bytes_of("ping");

TEST(UdpAssociationTable, FullTableEvictsTheLeastRecentlyUsedClient) {
  struct Case {
    const char* name;
    bool refresh_first;  // client 1 sends again before the table overflows
    std::uint16_t evicted;
  };
  for (const Case& c : {Case{"oldest goes", false, 1}, Case{"refreshed stays", true, 2}}) {
    SCOPED_TRACE(c.name);
    FakeAssociations fake;
    ManualClock clock;
    UdpAssociationTable<ManualClock> table(512, 300s, fake.factory(), clock);
    for (std::uint16_t p = 1; p <= 512; ++p) {
      ASSERT_TRUE(table.deliver(client(p), kTarget, kPayload));
      clock.advance(1ms);
    }
    if (c.refresh_first) {
      ASSERT_TRUE(table.deliver(client(1), kTarget, kPayload));
    }
    EXPECT_TRUE(fake.stopped->empty());
    ASSERT_TRUE(table.deliver(client(513), kTarget, kPayload));
    EXPECT_EQ(table.size(), 512u);
    ASSERT_EQ(*fake.stopped, std::vector<SocketAddr>{client(c.evicted)});
    EXPECT_FALSE(table.contains(client(c.evicted)));
    EXPECT_TRUE(table.contains(client(513)));
    // The evicted association's queue is closed: nothing more reaches it.
    const std::size_t idx = c.evicted - 1;
    EXPECT_FALSE(fake.channels[idx]->is_open());
  }
}

TEST(UdpAssociationTable, IdleEntriesExpireUnlessTrafficOrKeepAliveRefreshesThem) {
  enum class Refresh { none, datagram, keep_alive };
  struct Case {
    const char* name;
    Refresh refresh;
    bool alive_after;
  };
  for (const Case& c : {Case{"idle", Refresh::none, false},
                        Case{"datagram", Refresh::datagram, true},
                        Case{"keep-alive", Refresh::keep_alive, true}}) {
    SCOPED_TRACE(c.name);
    FakeAssociations fake;
    ManualClock clock;
    UdpAssociationTable<ManualClock> table(512, 300s, fake.factory(), clock);
    ASSERT_TRUE(table.deliver(client(1), kTarget, kPayload));
    clock.advance(299s);
    EXPECT_EQ(table.sweep(), 0u);
    if (c.refresh == Refresh::datagram) {
      ASSERT_TRUE(table.deliver(client(1), kTarget, kPayload));
    }
    if (c.refresh == Refresh::keep_alive) table.keep_alive(client(1));
    clock.advance(1s);
    table.sweep();
    EXPECT_EQ(table.contains(client(1)), c.alive_after);
    EXPECT_EQ(fake.stopped->size(), c.alive_after ? 0u : 1u);
    // The next datagram after expiry makes a new association.
    ASSERT_TRUE(table.deliver(client(1), kTarget, kPayload));
    EXPECT_EQ(fake.channels.size(), c.alive_after ? 1u : 2u);
  }
  // A keep-alive for a client that is not in the table makes nothing.
  FakeAssociations fake;
  UdpAssociationTable<ManualClock> table(512, 300s, fake.factory());
  table.keep_alive(client(9));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(fake.channels.empty());
}

TEST(UdpAssociationTable, FullQueueDropsTheDatagramAndKeepsTheAssociation) {
  FakeAssociations fake;
  UdpAssociationTable<ManualClock> table(512, 300s, fake.factory());
  for (std::size_t i = 0; i < kUdpPacketQueue; ++i) {
    ASSERT_TRUE(table.deliver(client(1), kTarget, kPayload)) << i;
  }
  auto dropped = table.deliver(client(1), kTarget, kPayload);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().to_string(), "udp relay channel full");
  EXPECT_TRUE(table.contains(client(1)));
  EXPECT_TRUE(fake.stopped->empty());
  EXPECT_EQ(fake.channels.size(), 1u);

  // Each queued payload is a buffer of its own size, not a receive buffer.
  std::size_t seen = 0;
  while (seen < 3) {
    bool got = fake.channels[0]->try_receive([&](boost::system::error_code, UdpPacket p) {
      EXPECT_EQ(p.payload, kPayload);
      EXPECT_LT(p.payload.capacity(), 64u);
      EXPECT_EQ(p.target, kTarget);
    });
    ASSERT_TRUE(got);
    ++seen;
  }
}

TEST(UdpAssociationTable, FirstDatagramThatCannotBeQueuedLeavesNoEntry) {
  FakeAssociations fake;
  fake.queue = 0;  // nobody waits on it, so no datagram fits
  UdpAssociationTable<ManualClock> table(512, 300s, fake.factory());
  auto r = table.deliver(client(1), kTarget, kPayload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "udp relay channel full");
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(*fake.stopped, std::vector<SocketAddr>{client(1)});
  // The next datagram tries again from scratch.
  (void)table.deliver(client(1), kTarget, kPayload);
  EXPECT_EQ(fake.channels.size(), 2u);
}

TEST(MonProxySocket, PerDatagramSendFailures) {
  struct Case {
    const char* name;
    Error error;
    bool per_datagram;
  };
  const Case cases[] = {
      {"name too long", Error(ErrorKind::invalid_input, "host name too long"), true},
      {"message too long", Error::from_errno(EMSGSIZE), true},
      {"refused", Error::from_errno(ECONNREFUSED), false},
      {"closed", Error(ErrorKind::broken_pipe), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udp_send_error_is_per_datagram(c.error), c.per_datagram) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Real associations

using Echo = zorvik::testing::UdpEcho;

struct Reply {
  SocketAddr peer;
  Address source;
  Bytes payload;
};

class RecordingWriter final : public UdpInboundWrite {
 public:
  asio::awaitable<Result<void>> send_to(SocketAddr peer, Address remote,
                                        std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mutex_);
    replies_.push_back({peer, std::move(remote), Bytes(payload.begin(), payload.end())});
    co_return Result<void>{};
  }
  std::vector<Reply> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::size_t size() const { return replies().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
};

class AssociationTest : public routing_test::RoutingFixture {
 protected:
  // Rules: 127.0.0.2 refused, 127.0.0.1 and ::1 direct; `mode` decides the rest.
  void start(int mode, const std::vector<std::string>& zone = {}) {
    write_rule("default.conf",
               "[Rule]\nIP-CIDR,127.0.0.2/32,REJECT\nIP-CIDR,127.0.0.1/32,DIRECT\n"
               "IP-CIDR,::1/128,DIRECT\n");
    auto c = base_config();
    // A resolver only for the tests that look names up.
    if (!zone.empty()) {
      // A port picked free a moment ago may be taken by the time unbound
      // binds it: try a few fresh ones.
      for (int attempt = 0; attempt < 3 && !(unbound && unbound->ready); ++attempt) {
        unbound.reset();
        unbound = std::make_unique<routing_test::LocalUnbound>(dir, zone);
      }
      ASSERT_TRUE(unbound->ready);
      c.dns.platform = config::DnsPair{.secure = unbound->upstream(), .bare = unbound->upstream()};
    }
    c.ctl.proxy_mode = static_cast<std::int8_t>(mode);
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    context = std::make_shared<const Context>(std::move(*built));
    outbounds = std::make_shared<OutboundManager>();
    keep_alive = std::make_shared<UdpKeepAliveChannel>(loop.get_executor(), keep_alive_capacity);
    runner = std::thread([this] { loop.run(); });
  }

  UdpAssociation make() {
    return UdpAssociationContext::create(loop.get_executor(), kClient,
                                         UdpAssociationDeps{context, outbounds, keep_alive, writer});
  }

  static void send(UdpAssociation& a, Address target, const std::string& text) {
    UdpPacket p{std::move(target), bytes_of(text)};
    ASSERT_TRUE(a.try_send(p));
  }

  // The associations of the test are gone by now; let their loops finish so
  // that nothing is left in the io_context, then stop it in any case.
  void TearDown() override {
    work.reset();
    eventually([&] { return loop.stopped(); }, 5s);
    loop.stop();
    if (runner.joinable()) runner.join();
    // The channel belongs to the io_context's services: it goes before them.
    keep_alive.reset();
  }

  const SocketAddr kClient = SocketAddr::v4({127, 0, 0, 1}, 40000);
  std::size_t keep_alive_capacity = kUdpKeepAliveQueue;
  std::unique_ptr<routing_test::LocalUnbound> unbound;
  std::shared_ptr<const Context> context;
  std::shared_ptr<OutboundManager> outbounds;
  std::shared_ptr<UdpKeepAliveChannel> keep_alive;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  asio::io_context loop;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      loop.get_executor()};
  std::thread runner;
};

TEST_F(AssociationTest, DirectIpv4AndIpv6TargetsUseTwoSocketsAndRepliesComeBack) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Echo echo4("127.0.0.1");
  Echo echo6("::1");
  ASSERT_TRUE(echo4.ok());
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  UdpAssociation a = make();
  send(a, echo4.addr(), "four");
  send(a, echo6.addr(), "six");
  send(a, echo4.addr(), "");  // an empty datagram is carried too
  ASSERT_TRUE(eventually([&] { return writer->size() == 3; })) << writer->size();
  for (const Reply& r : writer->replies()) {
    EXPECT_EQ(r.peer, kClient);
    if (r.source == Address(echo6.addr())) {
      EXPECT_EQ(r.payload, bytes_of("six"));
    } else {
      EXPECT_EQ(r.source, Address(echo4.addr()));
      EXPECT_TRUE(r.payload == bytes_of("four") || r.payload.empty());
    }
  }
  EXPECT_NE(echo4.last_port(), 0);
  EXPECT_NE(echo6.last_port(), 0);
  // Replies set the keep-alive flag, which the tick reports to the inbound.
  SocketAddr reported;
  ASSERT_TRUE(eventually([&] {
    return keep_alive->try_receive([&](boost::system::error_code, SocketAddr p) { reported = p; });
  }));
  EXPECT_EQ(reported, kClient);
}

// A report that finds the keep-alive channel full stays pending and goes on
// a later tick, once there is room.
TEST_F(AssociationTest, KeepAliveReportIsRetriedWhileTheChannelIsFull) {
  keep_alive_capacity = 1;
  ASSERT_NO_FATAL_FAILURE(start(2));
  Echo echo("127.0.0.1");
  ASSERT_TRUE(echo.ok());
  const SocketAddr other = SocketAddr::v4({127, 0, 0, 1}, 1);
  ASSERT_TRUE(keep_alive->try_send(boost::system::error_code{}, other));
  UdpAssociation a = make();
  send(a, echo.addr(), "x");
  ASSERT_TRUE(eventually([&] { return writer->size() == 1; }));
  // Past at least one tick that found the channel full.
  std::this_thread::sleep_for(1500ms);
  std::vector<SocketAddr> reports;
  auto take = [&] {
    return keep_alive->try_receive(
        [&](boost::system::error_code, SocketAddr p) { reports.push_back(p); });
  };
  ASSERT_TRUE(take());
  ASSERT_TRUE(eventually(take));
  EXPECT_EQ(reports, (std::vector<SocketAddr>{other, kClient}));
}

TEST_F(AssociationTest, HostNamesGoToTheFirstIpv4AddressElseTheFirstIpv6One) {
  Echo echo4("127.0.0.1");
  Echo echo6("::1");
  ASSERT_TRUE(echo4.ok());
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_NO_FATAL_FAILURE(start(2, {"both.test. 300 IN AAAA ::1", "both.test. 300 IN A 127.0.0.1",
                                     "six.test. 300 IN AAAA ::1"}));
  UdpAssociation a = make();
  struct Case {
    const char* name;
    std::uint16_t port;
    Address expect_source;
  };
  const Case cases[] = {
      {"both.test", echo4.addr().port(), Address(echo4.addr())},
      {"six.test", echo6.addr().port(), Address(echo6.addr())},
  };
  std::size_t want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(a, Address::domain(c.name, c.port), c.name);
    ++want;
    ASSERT_TRUE(eventually([&] { return writer->size() == want; }));
    EXPECT_EQ(writer->replies().back().source, c.expect_source);
    EXPECT_EQ(writer->replies().back().payload, bytes_of(c.name));
  }
}

TEST_F(AssociationTest, RejectedAndUnroutableDatagramsAreDroppedWhileOthersFlow) {
  // Mode 1: anything without a rule goes through the outbound, and there is
  // none, so 127.0.0.3 is unroutable; 127.0.0.2 is refused by rule.
  ASSERT_NO_FATAL_FAILURE(start(1));
  Echo refused("127.0.0.2");
  Echo proxied("127.0.0.3");
  Echo direct("127.0.0.1");
  ASSERT_TRUE(refused.ok() && proxied.ok() && direct.ok());
  UdpAssociation a = make();
  for (int round = 0; round < 3; ++round) {
    send(a, refused.addr(), "refused");
    send(a, proxied.addr(), "proxied");
    send(a, direct.addr(), "direct");
  }
  ASSERT_TRUE(eventually([&] { return writer->size() == 3; })) << writer->size();
  for (const Reply& r : writer->replies()) {
    EXPECT_EQ(r.source, Address(direct.addr()));
    EXPECT_EQ(r.payload, bytes_of("direct"));
  }
  // Datagrams are handled in order, so the others were already dropped.
  EXPECT_EQ(refused.count(), 0);
  EXPECT_EQ(proxied.count(), 0);
}

// The queue is bounded by the bytes it holds (payload and a fixed cost per
// datagram), so small datagrams queue deeper than large ones; once the
// association has taken them off, there is room again.
TEST_F(AssociationTest, QueueIsBoundedInBytes) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  struct Case {
    std::size_t payload;
    std::size_t fits;
  };
  const Case cases[] = {
      {0, kUdpPacketQueue},
      {100, kUdpQueueBytes / (100 + kUdpQueueEntryCost)},
      {1200, kUdpQueueBytes / (1200 + kUdpQueueEntryCost)},
      {65507, kUdpQueueBytes / (65507 + kUdpQueueEntryCost)},
  };
  // 127.0.0.2 is refused by rule: draining the queue sends nothing.
  const Address refused(SocketAddr::v4({127, 0, 0, 2}, 9));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // An association whose worker does not run yet, as when it is descheduled.
    asio::io_context paused;
    {
      UdpAssociation a = UdpAssociationContext::create(
          paused.get_executor(), kClient, UdpAssociationDeps{context, outbounds, keep_alive, writer});
      std::size_t queued = 0;
      for (; queued <= kUdpPacketQueue; ++queued) {
        UdpPacket p{refused, Bytes(c.payload, 0x5a)};
        if (!a.try_send(p)) break;
      }
      EXPECT_EQ(queued, c.fits);
      // What room is left still takes a smaller datagram.
      const std::size_t left = kUdpQueueBytes - c.fits * (c.payload + kUdpQueueEntryCost);
      UdpPacket empty{refused, {}};
      EXPECT_EQ(a.try_send(empty), left >= kUdpQueueEntryCost);
      // The worker runs: the queue drains and takes datagrams again.
      std::size_t rounds = 0;
      UdpPacket again{refused, Bytes(c.payload, 0x5a)};
      while (!a.try_send(again) && rounds++ < 100000) paused.poll();
      EXPECT_LT(rounds, 100000u);
    }
    paused.restart();
    paused.poll();  // the association's loops see the stop and end
  }
}

// A burst queued while the worker waits goes out whole and in order, the
// datagrams of a refused target left out wherever they stand in it.
TEST_F(AssociationTest, BurstGoesOutInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Echo echo("127.0.0.1");
  ASSERT_TRUE(echo.ok());
  const Address refused(SocketAddr::v4({127, 0, 0, 2}, 9));
  asio::io_context paused;
  {
    UdpAssociation a = UdpAssociationContext::create(
        paused.get_executor(), kClient, UdpAssociationDeps{context, outbounds, keep_alive, writer});
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
      const std::string text = "d" + std::to_string(i);
      if (i % 7 == 3) {
        send(a, refused, text);
      } else {
        send(a, echo.addr(), text);
        expected.push_back(text);
      }
    }
    std::thread worker([&] { paused.run_for(std::chrono::seconds(30)); });
    const bool all = eventually([&] { return writer->size() == expected.size(); });
    std::vector<std::string> got;
    for (const Reply& r : writer->replies()) got.emplace_back(r.payload.begin(), r.payload.end());
    EXPECT_TRUE(all) << got.size();
    EXPECT_EQ(got, expected);
    paused.stop();
    worker.join();
  }
  paused.restart();
  paused.poll();
}

TEST_F(AssociationTest, EndingTheAssociationClosesItsSockets) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  Echo echo("127.0.0.1");
  ASSERT_TRUE(echo.ok());
  std::uint16_t port = 0;
  {
    UdpAssociation a = make();
    send(a, echo.addr(), "x");
    ASSERT_TRUE(eventually([&] { return writer->size() == 1; }));
    port = echo.last_port();
    ASSERT_NE(port, 0);
  }
  // The direct socket was bound to 0.0.0.0:port; once closed, the port is
  // free again.
  const bool freed = eventually([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  });
  EXPECT_TRUE(freed);
}

// The proxy path through real servers: the reply comes back with the
// origin's address, and the counters grow by the payload (SOCKS5) or at least
// by the payload (Shadowsocks, whose datagram carries more).
TEST_F(AssociationTest, ProxiedThroughDanteAndSsServer) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  Echo origin("127.0.0.3");  // no rule: goes through the outbound in mode 1
  ASSERT_TRUE(origin.ok());

  testing::TempDir ddir;
  testing::DantePeer dante(ddir);
  ASSERT_TRUE(dante.up()) << dante.log();
  const std::uint16_t dport = dante.port();

  testing::TempDir sdir;
  const std::uint16_t sport = testing::free_loopback_port();
  testing::PeerProcess ss(
      std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "ss-server", "-s", "127.0.0.1",
                               "-p", std::to_string(sport), "-k", "secret", "-m", "aes-256-gcm",
                               "-u", "-t", "10"},
      sdir.file("ss.log"));
  ASSERT_TRUE(testing::wait_tcp_port(sport));

  const Address dante_addr(asio::ip::make_address("127.0.0.1"), dport);
  const Address ss_addr(asio::ip::make_address("127.0.0.1"), sport);
  const DatagramLayer udp{DatagramLayer::Udp{std::nullopt}};
  auto codec = shadowsocks::ShadowsocksCodec::create(ss_addr, "aes-256-gcm", "secret", {});
  ASSERT_TRUE(codec);
  struct Case {
    const char* name;
    OutboundConf conf;
    bool exact_tx;
  };
  const Case cases[] = {
      {"socks5",
       OutboundConf{RelayConfig{RelayConfig::Tcp{dante_addr}},
                    OutboundKind{OutboundKind::Socks5{RelayConfig{RelayConfig::Tcp{dante_addr}},
                                                      std::nullopt}},
                    DatagramEndpoint{dante_addr, udp}, std::nullopt, 1},
       true},
      {"shadowsocks",
       OutboundConf{RelayConfig{RelayConfig::Tcp{ss_addr}},
                    OutboundKind{OutboundKind::Shadowsocks{RelayConfig{RelayConfig::Tcp{ss_addr}},
                                                           *codec}},
                    DatagramEndpoint{ss_addr, udp}, std::nullopt, 2},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outbounds->store(c.name, c.conf);
    const std::uint64_t tx0 = context->traffic().sent;
    const std::uint64_t rx0 = context->traffic().received;
    const std::size_t before = writer->size();
    UdpAssociation a = make();
    const std::string payload = std::string("through ") + c.name;
    send(a, origin.addr(), payload);
    ASSERT_TRUE(eventually([&] { return writer->size() == before + 1; }))
        << dante.log();
    const Reply r = writer->replies().back();
    EXPECT_EQ(r.source, Address(origin.addr()));
    EXPECT_EQ(r.payload, bytes_of(payload));
    const std::uint64_t tx = context->traffic().sent - tx0;
    if (c.exact_tx) {
      EXPECT_EQ(tx, payload.size());
    } else {
      EXPECT_GE(tx, payload.size());
    }
    EXPECT_EQ(context->traffic().received - rx0, payload.size());
  }
}

}  // namespace
}  // namespace zorvik
