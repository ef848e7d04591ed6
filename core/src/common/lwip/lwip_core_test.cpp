/*
 * Checks packet rewriting on raw bytes and then whole lwIP interfaces, with crafted packets in
 * place of a device. A test pushes packets in through input(), and whatever the stack sends lands
 * in a Wire, from which take() removes it for parsing and checksum checks. The fixture's callbacks
 * store accepted connections and datagrams, so the addresses seen on the application side can be
 * compared with those on the wire. Direct calls to lwIP functions are made under Lock, and a pcb
 * aborted by a test must also leave the accepted list, because teardown aborts what is still
 * there.
 */
#include "common/lwip/lwip_core.hpp"
#include "common/lwip/test_packets.hpp"

extern "C" {
#include <lwip/tcp.h>
#include <lwip/udp.h>
}

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace zorvik::lwip {
namespace {

using namespace testing;
using packet::Ip;

// Turns a packet address and port into the SocketAddr form the callbacks deliver, so both sides
// compare with ==. The first 4 bytes count for IPv4, all 16 for IPv6.
SocketAddr sock(const Ip& ip, std::uint16_t port) {
  if (ip.v6) {
    SocketAddr::V6Bytes b;
    std::copy_n(ip.bytes.begin(), 16, b.begin());
    return SocketAddr::v6(b, port);
  }
  return SocketAddr::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, port);
}

// Collects what an interface sends out.
struct Wire {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> packets;
  std::function<void(std::span<const std::uint8_t>)> sink() {
    // The returned function keeps a pointer to this Wire, so the Wire must outlive the interface
    // that sends into it. A span owns no bytes, so each packet is copied to be kept.
    return [this](std::span<const std::uint8_t> p) {
      std::lock_guard lk(mu);
      packets.emplace_back(p.begin(), p.end());
    };
  }
  std::vector<std::vector<std::uint8_t>> take() {
    std::lock_guard lk(mu);
    return std::exchange(packets, {});
  }
};

TEST(LwipPacket, RewriteKeepsChecksumsValid) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    Ip new_src;
    Ip new_dst;
  };
  const Ip app6 = v6({0xfd00, 0, 0, 0, 0, 0, 0, 5});
  const Ip dst6 = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  // The new addresses keep the family of the old ones, as rewrite() requires. The all-zero address
  // and the 0xffff payload word are edge values for one's complement sums, where 0 and 0xffff both
  // mean zero.
  const Case cases[] = {
      {"tcp4", tcp(v4(10, 0, 0, 5), 40000, v4(203, 0, 113, 5), 443, kSyn, 7, 0),
       v4(240, 1, 0, 2), v4(240, 1, 0, 1)},
      {"udp4", udp(v4(10, 0, 0, 5), 5000, v4(198, 18, 0, 7), 53, {1, 2, 3}), v4(240, 1, 0, 9),
       v4(240, 1, 0, 1)},
      {"tcp6", tcp(app6, 1, dst6, 80, kAck, 1, 2, {9, 9}), v6({0xfd5a, 0x7a76, 0, 1, 0, 0, 0, 2}),
       v6({0xfd5a, 0x7a76, 0, 1, 0, 0, 0, 1})},
      {"udp6", udp(app6, 1, dst6, 80, {0xff, 0xff, 0, 0}), v6({0xfd5a, 0x7a76, 0, 1, 0, 0, 0, 2}),
       v6({0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.packet;
    auto f = packet::parse(p);
    ASSERT_TRUE(f);
    const auto sport = f->src_port;
    // Of the four packets the tcp4 one alone is a bare SYN; tcp6 carries an ACK, and the flag
    // stays false for UDP.
    EXPECT_EQ(f->tcp_syn, std::string_view(c.name) == "tcp4");
    packet::rewrite(p, *f, c.new_src, c.new_dst);
    auto g = packet::parse(p);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->src, c.new_src);
    EXPECT_EQ(g->dst, c.new_dst);
    EXPECT_EQ(g->src_port, sport);
    EXPECT_EQ(g->dst_port, f->dst_port);
    EXPECT_TRUE(checksums_valid(p));
  }
}

TEST(LwipPacket, RefusesWhatItCannotTranslate) {
  auto icmp = udp(v4(10, 0, 0, 5), 1, v4(10, 0, 0, 6), 2);
  icmp[9] = 1;  // ICMP
  EXPECT_FALSE(packet::parse(icmp));
  auto short_tcp = tcp(v4(10, 0, 0, 5), 1, v4(10, 0, 0, 6), 2, 0, 0, 0);
  // The length field in the header still claims the full packet, which is more than the 30 bytes
  // left.
  short_tcp.resize(30);
  EXPECT_FALSE(packet::parse(short_tcp));
  // The high nibble of the first byte is the IP version, here 5, which is neither 4 nor 6.
  EXPECT_FALSE(packet::parse(std::vector<std::uint8_t>{0x50, 0, 0, 0}));
  // A later IPv4 fragment: addresses only.
  auto frag = udp(v4(10, 0, 0, 5), 1, v4(10, 0, 0, 6), 2, {1, 2, 3, 4});
  // Sets the fragment offset to 1, in units of 8 bytes. A nonzero offset marks a later fragment,
  // whose data does not start with a UDP header.
  put16(frag, 6, 0x0001);
  frag[10] = frag[11] = 0;
  put16(frag, 10, packet::checksum({frag.data(), 20}));
  auto f = packet::parse(frag);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->l4_offset, 0u);
  packet::rewrite(frag, *f, v4(1, 1, 1, 1), v4(2, 2, 2, 2));
  // Summing a header together with its correct checksum folds to 0xffff, whose complement is 0.
  EXPECT_EQ(packet::checksum({frag.data(), 20}), 0);
}

class LwipTerminate : public ::testing::Test {
 protected:
  void SetUp() override {
    InterfaceOptions o;
    o.output = wire.sink();
    o.on_tcp_accept = [this](tcp_pcb* pcb, const SocketAddr& src, const SocketAddr& dst) {
      accepted.push_back({pcb, src, dst});
      return true;
    };
    o.on_udp = [this](std::span<const std::uint8_t> payload, const SocketAddr& src,
                      const SocketAddr& dst) {
      datagrams.push_back({{payload.begin(), payload.end()}, src, dst});
    };
    auto r = Interface::add(std::move(o));
    ASSERT_TRUE(r) << r.error();
    iface = std::move(*r);
  }
  void TearDown() override {
    Lock lock;
    // Runs while iface and wire still exist, as members are destroyed after TearDown, so resets
    // sent here still have somewhere to go. A pcb that was already aborted must not be in the
    // list, since lwIP has freed it.
    for (auto& a : accepted) tcp_abort(a.pcb);
  }

  // Opens a connection from app to dst; returns the SYN-ACK.
  std::vector<std::uint8_t> handshake(const Ip& app, std::uint16_t sport, const Ip& dst,
                                      std::uint16_t dport) {
    // The SYN uses up one sequence number: 1000 here makes the stack expect 1001, which the ACK
    // below carries. That ACK acknowledges the SYN-ACK's own sequence number plus one for the same
    // reason, and completes the connection.
    EXPECT_TRUE(iface->input(tcp(app, sport, dst, dport, kSyn, 1000, 0)));
    auto out = wire.take();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    const auto& synack = out[0];
    EXPECT_TRUE(iface->input(build({packet::kProtoTcp, app, sport, dst, dport, kAck, 1001,
                                    tcp_seq(synack) + 1, {}})));
    return synack;
  }

  struct Accepted {
    tcp_pcb* pcb;
    SocketAddr src, dst;
  };
  struct Datagram {
    std::vector<std::uint8_t> payload;
    SocketAddr src, dst;
  };
  // Declared before iface, so it is destroyed after it: members go in reverse order, and the
  // interface's callbacks point into wire, accepted and datagrams.
  Wire wire;
  std::vector<Accepted> accepted;
  std::vector<Datagram> datagrams;
  std::unique_ptr<Interface> iface;
};

TEST_F(LwipTerminate, AnyDestinationIsAnsweredFromItself) {
  struct Case {
    Ip app;
    Ip dst;
    std::uint16_t port;
  };
  // The five rows are five different application and destination pairs. The last destination is an
  // IPv4-mapped IPv6 address, and the answer must still come as IPv6, since Ip equality includes
  // the family.
  const Case cases[] = {
      {v4(10, 0, 0, 5), v4(203, 0, 113, 5), 443},
      {v4(10, 0, 0, 5), v4(198, 18, 0, 7), 80},
      {v4(10, 0, 0, 6), v4(203, 0, 113, 5), 443},  // same destination, other application
      {v6({0xfd00, 0, 0, 0, 0, 0, 0, 5}), v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x77}), 443},
      {v6({0xfd00, 0, 0, 0, 0, 0, 0, 5}), v6({0, 0, 0, 0, 0, 0xffff, 0xc633, 0x0009}), 8443},
  };
  std::uint16_t sport = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(sock(c.dst, c.port).to_string());
    const auto synack = handshake(c.app, ++sport, c.dst, c.port);
    ASSERT_FALSE(synack.empty());
    auto f = packet::parse(synack);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->src, c.dst);
    EXPECT_EQ(f->src_port, c.port);
    EXPECT_EQ(f->dst, c.app);
    EXPECT_EQ(f->dst_port, sport);
    EXPECT_EQ(tcp_flags(synack), kSyn | kAck);
    EXPECT_EQ(tcp_ack(synack), 1001u);
    EXPECT_TRUE(checksums_valid(synack));
    ASSERT_FALSE(accepted.empty());
    EXPECT_EQ(accepted.back().src, sock(c.app, sport));
    EXPECT_EQ(accepted.back().dst, sock(c.dst, c.port));
  }
  EXPECT_EQ(accepted.size(), std::size(cases));
  EXPECT_EQ(iface->flow_count(), 5u);  // one per (application, destination) pair
}

TEST_F(LwipTerminate, DataFlowsBothWaysAndAbortResetsTheApplication) {
  const Ip app = v4(10, 0, 0, 5);
  const Ip dst = v4(203, 0, 113, 5);
  const auto synack = handshake(app, 5555, dst, 22);
  ASSERT_EQ(accepted.size(), 1u);
  tcp_pcb* pcb = accepted[0].pcb;
  {
    Lock lock;
    const char hello[] = "hello";
    // The length 5 leaves out the terminating zero. The copy flag is needed because hello goes out
    // of scope while lwIP still holds the data, which it keeps until it is acknowledged.
    ASSERT_EQ(tcp_write(pcb, hello, 5, TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_output(pcb), ERR_OK);
  }
  auto out = wire.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(payload_of(out[0]), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(packet::parse(out[0])->src, dst);
  EXPECT_TRUE(checksums_valid(out[0]));
  {
    Lock lock;
    tcp_abort(pcb);
  }
  // tcp_abort has freed the pcb, so the list is cleared to keep TearDown from aborting it a second
  // time.
  accepted.clear();
  out = wire.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(tcp_flags(out[0]) & kRst);
  EXPECT_EQ(packet::parse(out[0])->src, dst);
  EXPECT_EQ(packet::parse(out[0])->dst_port, 5555);
}

TEST_F(LwipTerminate, DatagramsReachTheirPortAndRepliesComeFromTheDestination) {
  const Ip app = v4(10, 0, 0, 10);
  ASSERT_TRUE(iface->input(udp(app, 50000, v4(198, 18, 0, 7), 5353, {1, 2, 3})));
  ASSERT_TRUE(iface->input(udp(app, 50000, v4(8, 8, 8, 8), 53, {4})));
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].src, sock(app, 50000));
  EXPECT_EQ(datagrams[0].dst, sock(v4(198, 18, 0, 7), 5353));
  EXPECT_EQ(datagrams[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(datagrams[1].dst, sock(v4(8, 8, 8, 8), 53));

  // Replies, also from a source the application never sent to.
  for (const auto& from : {sock(v4(198, 18, 0, 7), 5353), sock(v4(9, 9, 9, 9), 7)}) {
    const std::vector<std::uint8_t> reply{7, 7, 7};
    ASSERT_TRUE(iface->send_udp(reply, from, sock(app, 50000)));
    auto out = wire.take();
    ASSERT_EQ(out.size(), 1u);
    auto f = packet::parse(out[0]);
    EXPECT_EQ(sock(f->src, f->src_port), from);
    EXPECT_EQ(sock(f->dst, f->dst_port), sock(app, 50000));
    EXPECT_EQ(payload_of(out[0]), reply);
    EXPECT_TRUE(checksums_valid(out[0]));
  }
  // IPv6 the same way.
  const Ip app6 = v6({0xfd00, 0, 0, 0, 0, 0, 0, 10});
  const Ip dst6 = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  ASSERT_TRUE(iface->input(udp(app6, 1234, dst6, 443, {5})));
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_EQ(datagrams[2].dst, sock(dst6, 443));
  ASSERT_TRUE(iface->send_udp(std::vector<std::uint8_t>{6}, sock(dst6, 443), sock(app6, 1234)));
  auto out = wire.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(packet::parse(out[0])->src, dst6);
  EXPECT_TRUE(checksums_valid(out[0]));

  // Source and destination of different families cannot share one IP packet, so the call must
  // fail.
  EXPECT_FALSE(iface->send_udp(std::vector<std::uint8_t>{6}, sock(dst6, 443), sock(app, 1)));
}

TEST_F(LwipTerminate, IdleFlowsAreReleasedUnlessAConnectionUsesThem) {
  // Taken before any traffic, so both flows were last used at or after this time. Passing a time
  // one hour later ages them without waiting.
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(iface->input(udp(v4(10, 0, 0, 1), 1, v4(1, 1, 1, 1), 53, {1})));
  handshake(v4(10, 0, 0, 1), 2, v4(2, 2, 2, 2), 80);
  ASSERT_EQ(iface->flow_count(), 2u);
  iface->sweep_flows(now);  // nothing idle yet
  EXPECT_EQ(iface->flow_count(), 2u);
  iface->sweep_flows(now + std::chrono::hours(1));
  EXPECT_EQ(iface->flow_count(), 1u);  // the connection's flow stays
  {
    Lock lock;
    tcp_abort(accepted[0].pcb);
  }
  accepted.clear();
  // Same time as in the sweep before: the difference is that the connection is gone, so its flow
  // can now be released.
  iface->sweep_flows(now + std::chrono::hours(1));
  EXPECT_EQ(iface->flow_count(), 0u);
}

TEST_F(LwipTerminate, FlowCapDropsNewPairsOnly) {
  iface.reset();
  InterfaceOptions o;
  o.output = wire.sink();
  o.on_udp = [this](std::span<const std::uint8_t> p, const SocketAddr& s, const SocketAddr& d) {
    datagrams.push_back({{p.begin(), p.end()}, s, d});
  };
  o.max_flows = 2;
  iface = std::move(*Interface::add(std::move(o)));
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto r = iface->input(udp(v4(10, 0, 0, 1), 1, v4(1, 1, 1, i), 9, {i}));
    EXPECT_EQ(static_cast<bool>(r), i <= 2);
  }
  // A pair that already has its flow is served at the limit too: datagrams 1 and 2 plus this one
  // make 3.
  EXPECT_TRUE(iface->input(udp(v4(10, 0, 0, 1), 1, v4(1, 1, 1, 1), 9, {4})));
  EXPECT_EQ(datagrams.size(), 3u);
}

TEST(LwipInterfaces, SeveralInterfacesKeepTheirOwnTraffic) {
  Wire wa, wb, wt;
  // Two tunnels with the same inner address, and a terminating interface next to them.
  InterfaceOptions a;
  a.mode = Mode::own_address;
  a.own_v4 = SocketAddr::V4Bytes{10, 7, 0, 2};
  a.output = wa.sink();
  // Copied before a is moved into add() below, so both tunnels have the same mode and address; the
  // copied output is replaced at once.
  InterfaceOptions b = a;
  b.output = wb.sink();
  InterfaceOptions t;
  t.output = wt.sink();
  int t_datagrams = 0;
  t.on_udp = [&](auto, auto&, auto&) { ++t_datagrams; };
  auto ia = std::move(*Interface::add(std::move(a)));
  auto ib = std::move(*Interface::add(std::move(b)));
  auto it = std::move(*Interface::add(std::move(t)));

  struct Received {
    int count = 0;
    std::vector<std::uint8_t> last;
  } ra, rb;
  // Captures nothing, so it converts to the plain function pointer lwIP takes; the Received object
  // comes through arg. The receiver owns the pbuf and must free it.
  auto recv = [](void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
    auto* r = static_cast<Received*>(arg);
    ++r->count;
    r->last.resize(p->tot_len);
    pbuf_copy_partial(p, r->last.data(), p->tot_len, 0);
    pbuf_free(p);
  };
  udp_pcb* pa = nullptr;
  udp_pcb* pb = nullptr;
  {
    Lock lock;
    pa = udp_new_ip_type(IPADDR_TYPE_V4);
    pb = udp_new_ip_type(IPADDR_TYPE_V4);
    ia->bind(pa);
    ib->bind(pb);
    ASSERT_EQ(udp_bind(pa, ia->lwip_v4(), 50001), ERR_OK);
    ASSERT_EQ(udp_bind(pb, ib->lwip_v4(), 50001), ERR_OK);
    udp_recv(pa, recv, &ra);
    udp_recv(pb, recv, &rb);
    ip_addr_t peer;
    IP_ADDR4(&peer, 192, 0, 2, 1);
    const std::uint8_t da = 0xa, db = 0xb;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 1, PBUF_RAM);
    pbuf_take(p, &da, 1);
    ASSERT_EQ(udp_sendto(pa, p, &peer, 9), ERR_OK);
    // udp_sendto does not take over the pbuf, so the caller frees it.
    pbuf_free(p);
    p = pbuf_alloc(PBUF_TRANSPORT, 1, PBUF_RAM);
    pbuf_take(p, &db, 1);
    ASSERT_EQ(udp_sendto(pb, p, &peer, 9), ERR_OK);
    pbuf_free(p);
  }
  auto oa = wa.take();
  auto ob = wb.take();
  ASSERT_EQ(oa.size(), 1u);
  ASSERT_EQ(ob.size(), 1u);
  EXPECT_TRUE(wt.take().empty());
  for (const auto& [out, byte] : {std::pair{oa[0], 0xa}, std::pair{ob[0], 0xb}}) {
    auto f = packet::parse(out);
    EXPECT_EQ(f->src, v4(10, 7, 0, 2));
    EXPECT_EQ(f->src_port, 50001);
    EXPECT_EQ(f->dst, v4(192, 0, 2, 1));
    EXPECT_EQ(payload_of(out), std::vector<std::uint8_t>{static_cast<std::uint8_t>(byte)});
    EXPECT_TRUE(checksums_valid(out));
  }
  // A reply entering tunnel b reaches b's socket only.
  ASSERT_TRUE(ib->input(udp(v4(192, 0, 2, 1), 9, v4(10, 7, 0, 2), 50001, {0x42})));
  EXPECT_EQ(ra.count, 0);
  EXPECT_EQ(rb.count, 1);
  EXPECT_EQ(rb.last, std::vector<std::uint8_t>{0x42});
  // Packets for other addresses are refused, never forwarded elsewhere.
  EXPECT_FALSE(ia->input(udp(v4(192, 0, 2, 1), 9, v4(10, 7, 0, 3), 50001)));
  EXPECT_TRUE(wt.take().empty());
  EXPECT_EQ(t_datagrams, 0);
  {
    Lock lock;
    // The pcbs hold pointers to ra and rb on this stack frame, so they have to go before the
    // function returns.
    udp_remove(pa);
    udp_remove(pb);
  }
}

TEST(LwipInterfaces, RemovingAnInterfaceReleasesItsPcbs) {
  // lwIP's pcb lists are shared by the whole process, so the test compares against this starting
  // count and not with zero.
  const auto before = pcb_counts();
  {
    Wire w;
    InterfaceOptions o;
    o.output = w.sink();
    o.on_udp = [](auto, auto&, auto&) {};
    o.on_tcp_accept = [](auto*, auto&, auto&) { return false; };
    auto iface = std::move(*Interface::add(std::move(o)));
    for (std::uint16_t port = 1; port <= 50; ++port) {
      // Each new destination port adds one UDP pcb and one listener. No ACK follows the SYN, so
      // each connection stays half-open.
      ASSERT_TRUE(iface->input(udp(v4(10, 0, 0, 1), 1, v4(1, 1, 1, 1), port)));
      ASSERT_TRUE(iface->input(tcp(v4(10, 0, 0, 1), 1, v4(1, 1, 1, 1), port, kSyn, 1, 0)));
    }
    const auto during = pcb_counts();
    EXPECT_EQ(during.udp, before.udp + 50);
    EXPECT_EQ(during.tcp_listen, before.tcp_listen + 50);
    EXPECT_EQ(during.tcp_active, before.tcp_active + 50);  // half-open connections
  }
  const auto after = pcb_counts();
  EXPECT_EQ(after.udp, before.udp);
  EXPECT_EQ(after.tcp_listen, before.tcp_listen);
  EXPECT_EQ(after.tcp_active, before.tcp_active);
  EXPECT_EQ(after.tcp_time_wait, before.tcp_time_wait);
}

}  // namespace
}  // namespace zorvik::lwip
