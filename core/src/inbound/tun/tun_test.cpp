/*
 * Tests the tun from the application's side: the fixture gives one end of a packet socket pair to
 * a Tun as its device, sends raw IP packets into the other end and reads the answers there. The
 * tun's device runs on an io_context with a thread of its own, and callbacks collect streams and
 * routed datagrams under mu_, where wait_for looks for them. Tests adjust settings first, then
 * call start(), and TearDown ends the device and joins the thread. The tests ahead of the fixture
 * need no device and check address matching, fake address lookup and the SERVFAIL reply directly.
 */
#include "inbound/tun/tun.hpp"

#include "app/dns/message/message.hpp"
#include "common/lwip/lwip_core.hpp"
#include "common/lwip/test_packets.hpp"
#include "inbound/tun/tun_udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace zorvik::tun {
namespace {

namespace asio = boost::asio;
using namespace lwip::testing;
using lwip::packet::Ip;
using namespace std::chrono_literals;

// Ip keeps both families in one byte array, so the v6 flag decides whether 16 bytes or only the
// first four count.
SocketAddr sock(const Ip& ip, std::uint16_t port) {
  if (ip.v6) {
    SocketAddr::V6Bytes b;
    std::copy_n(ip.bytes.begin(), 16, b.begin());
    return SocketAddr::v6(b, port);
  }
  return SocketAddr::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, port);
}

TEST(TunFamily, MatchingTable) {
  const auto v4 = SocketAddr::v4({203, 0, 113, 7}, 443);
  const auto mapped = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7}, 443);
  const auto v6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53);
  const auto app4 = SocketAddr::v4({10, 0, 0, 10}, 5000);
  const auto app6 = SocketAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10}, 5000);
  struct Case {
    SocketAddr source, destination;
    std::optional<SocketAddr> expected;  // none: refused
  };
  // Columns are source, destination and expected source. The mapped source is tried against both
  // families: it becomes plain IPv4 for app4 and stays mapped for app6. Only a genuine IPv6 source
  // towards an IPv4 application has no IPv4 form and is refused.
  const Case cases[] = {
      {v4, app4, v4},          {v4, app6, mapped}, {mapped, app4, v4},
      {mapped, app6, mapped},  {v6, app6, v6},     {v6, app4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.to_string() + " -> " + c.destination.to_string());
    auto r = match_family(c.source, c.destination);
    if (c.expected) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "source and destination type unmatch");
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    }
  }
}

TEST(TunTarget, FakeAddressesMapBackToNames) {
  auto fake = *FakeDns::create();
  // The name goes in with trailing dots, and the lookups below must give it back without them.
  const auto ip = *fake->fake_ip("example.com..");
  const auto v4 = ip.to_v4().to_bytes();
  const auto fake_sock = SocketAddr::v4({v4[0], v4[1], v4[2], v4[3]}, 443);
  const auto mapped = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]}, 443);
  EXPECT_EQ(target_of(fake_sock, fake.get()), Address::domain("example.com", 443));
  // The mapped form goes through unmap first and must then lead to the same name as the plain IPv4
  // address.
  EXPECT_EQ(target_of(unmap(mapped), fake.get()), Address::domain("example.com", 443));
  // Unknown fake addresses and real ones stay addresses.
  const auto unknown = SocketAddr::v4({198, 18, 255, 255}, 80);
  EXPECT_EQ(target_of(unknown, fake.get()), Address(unknown));
  const auto real = SocketAddr::v4({198, 19, 0, 1}, 80);
  EXPECT_EQ(target_of(real, fake.get()), Address(real));
  // unmap must leave an address that is already plain IPv4 unchanged.
  EXPECT_EQ(unmap(real), real);
}

TEST(TunDns, ServfailKeepsIdRdAndQuestion) {
  dns::Message q;
  q.header.id = 0x1234;
  q.header.rd = true;
  q.questions.emplace_back(*dns::Name::from_text("origin.test"), dns::RecordType::a, dns::RecordClass::in);
  auto wire = *dns::encode(q);
  auto answer = servfail_for(wire);
  ASSERT_TRUE(answer);
  auto m = *dns::parse(*answer);
  EXPECT_EQ(m.header.id, 0x1234);
  EXPECT_TRUE(m.header.qr);
  EXPECT_TRUE(m.header.rd);
  EXPECT_TRUE(m.header.ra);
  EXPECT_EQ(m.header.rcode, dns::Rcode::serv_fail);
  EXPECT_EQ(m.questions, q.questions);
  // The second round has no question and a clear RD bit, so it shows that RD is copied from the
  // query rather than set, and that an empty question list is accepted.
  q.questions.clear();
  q.header.rd = false;
  m = *dns::parse(*servfail_for(*dns::encode(q)));
  EXPECT_FALSE(m.header.rd);
  EXPECT_TRUE(m.questions.empty());
  // Three bytes are less than the 12-byte DNS header, so parsing fails and no reply can be built.
  auto bad = servfail_for(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad dns query: "));
}

// A tun over one end of a packet socket pair; the test is the application on the other end.
class TunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // SOCK_SEQPACKET keeps message boundaries, so one send is one packet read, as on a tun. It is
    // also connection-based, so closing the test's end reaches the tun as an end of file, which
    // TearDown relies on.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    // The callbacks run outside the test's thread, so they touch the vectors only under mu_ and
    // then wake wait_for.
    settings.on_tcp = [this](AnyStream stream, SocketAddr src, SocketAddr dst) {
      std::lock_guard lk(mu_);
      streams.push_back({std::move(stream), src, dst});
      cv_.notify_all();
    };
    settings.on_udp = [this](const SocketAddr& src, const Address& target,
                             std::span<const std::uint8_t> payload) {
      std::lock_guard lk(mu_);
      // The payload is copied because the span is only a view of the caller's bytes, while the
      // test looks at it later.
      routed.push_back({src, target, {payload.begin(), payload.end()}});
      cv_.notify_all();
    };
    // The tun takes its time from now_, so a test can jump minutes ahead without sleeping. The
    // lambda reads now_ at each call, so later changes are seen.
    settings.clock = [this] { return now_.load(); };
    now_ = std::chrono::steady_clock::now();
  }

  // Builds the Tun over device_fd, or over fds_[0] when none is given, and runs it on thread_.
  // Call it once per test, after the settings are final; packets sent earlier wait in the socket
  // pair.
  void start(int device_fd = -1) {
    if (device_fd < 0) device_fd = fds_[0];
    auto dev = TunDevice::adopt(ctx_.get_executor(), device_fd);
    ASSERT_TRUE(dev);
    // The device owns the descriptor from here on. Clearing the slot keeps TearDown from closing
    // the same number a second time.
    if (device_fd == fds_[0]) fds_[0] = -1;
    tun_.emplace(std::move(*dev), nullptr, nullptr, settings);
    asio::co_spawn(ctx_, tun_->run(), [this](std::exception_ptr, Result<void> r) {
      std::lock_guard lk(mu_);
      // ended_ is written before done_ and both under mu_, so a test that has seen done_ can read
      // ended_. A success is stored as a default Error.
      ended_ = r ? Error() : r.error();
      done_ = true;
      cv_.notify_all();
    });
    thread_ = std::thread([this] { ctx_.run(); });
  }

  // The order matters: streams are dropped while the context still runs, closing the test's end
  // then makes run() finish, and only after that is the work guard released and the thread joined.
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      streams.clear();
    }
    if (fds_[1] >= 0) ::close(fds_[1]);  // the device ends
    wait_for([&] { return done_; });
    // Until the guard is gone ctx_.run() does not return, and the join below would wait forever.
    work_.reset();
    if (thread_.joinable()) thread_.join();
    // Still open only if start() did not take it, as when a test brings its own device descriptor.
    if (fds_[0] >= 0) ::close(fds_[0]);
  }

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = 20s) {
    // Counters change without a notification: look again every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + limit;
    // pred is called with mu_ held, so it may read the shared vectors but must not lock mu_
    // itself. The lock is released only during the 5 ms waits, which lets the callbacks in.
    std::unique_lock lk(mu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lk, 5ms);
    }
    return true;
  }

  void send(const std::vector<std::uint8_t>& packet) {
    // A packet socket takes a message whole or not at all, so any other count means the packet was
    // not sent.
    ASSERT_EQ(::send(fds_[1], packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }

  // The next packet out of the tun that `accept` takes; others are skipped.
  std::optional<std::vector<std::uint8_t>> receive(
      const std::function<bool(std::span<const std::uint8_t>)>& accept = nullptr,
      std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(65536);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[1], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // poll gets the time left but at least 1 ms, because a negative timeout would wait without
      // end. A timeout or an interrupted poll goes back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), 0);
      // Zero means the tun has closed its end, so no further packet can come and waiting out the
      // limit is pointless.
      if (n <= 0) return std::nullopt;
      std::span<const std::uint8_t> pkt(buf.data(), static_cast<std::size_t>(n));
      if (!accept || accept(pkt)) return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
    }
    return std::nullopt;
  }

  // Opens a connection; returns the SYN-ACK.
  std::vector<std::uint8_t> open(const Ip& app, std::uint16_t sport, const Ip& dst, std::uint16_t dport) {
    // The handshake is done by hand. The SYN carries sequence number 100 and uses it up, so the
    // closing ACK and the first data byte carry 101. The SYN-ACK uses up one number too, hence the
    // acknowledgement of its number plus one.
    send(tcp(app, sport, dst, dport, kSyn, 100, 0));
    auto synack = receive([&](auto p) { return packet_from(p, dst, dport) && (tcp_flags(p) & kSyn); });
    // An empty vector tells the caller that no SYN-ACK came; the callers check for it before they
    // read the sequence number.
    if (!synack) return {};
    send(tcp(app, sport, dst, dport, kAck, 101, tcp_seq(*synack) + 1));
    return *synack;
  }

  // Only the sender of the packet is compared. Packets to a different application port match too,
  // so a test that cares about the receiver checks it separately. Bytes that do not parse never
  // match.
  static bool packet_from(std::span<const std::uint8_t> p, const Ip& ip, std::uint16_t port) {
    auto f = lwip::packet::parse(p);
    return f && f->src == ip && f->src_port == port;
  }

  struct Stream {
    AnyStream stream;
    SocketAddr src, dst;
  };
  struct Routed {
    SocketAddr src;
    Address target;
    std::vector<std::uint8_t> payload;
  };

  TunSettings settings;
  std::vector<Stream> streams;
  std::vector<Routed> routed;
  std::mutex mu_;
  std::condition_variable cv_;
  // Atomic because the test moves it forward while the tun may be reading it through
  // settings.clock.
  std::atomic<std::chrono::steady_clock::time_point> now_;
  asio::io_context ctx_;
  // Keeps ctx_.run() from returning when the context has nothing to do, until TearDown resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread thread_;
  // Declared after ctx_, so it is destroyed first, while the context that its device was created
  // on still exists.
  std::optional<Tun> tun_;
  bool done_ = false;
  Error ended_;
  int fds_[2] = {-1, -1};
};

TEST_F(TunFixture, ConnectionsToAnyAddressAreAnsweredFromThatAddress) {
  start();
  struct Case {
    Ip app, dst;
    std::uint16_t port;
  };
  // The last destination is an IPv4 address in mapped form: 0xc612 and 0x0009 are the bytes 198,
  // 18, 0 and 9. Its answer must come from the mapped address, not from the plain one.
  const Case cases[] = {
      {v4(10, 0, 0, 10), v4(203, 0, 113, 5), 443},
      {v4(10, 0, 0, 10), v4(198, 18, 0, 7), 80},
      {v6({0xfd00, 0, 0, 0, 0, 0, 0, 10}), v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), 443},
      {v6({0xfd00, 0, 0, 0, 0, 0, 0, 10}), v6({0, 0, 0, 0, 0, 0xffff, 0xc612, 0x0009}), 443},
  };
  std::uint16_t sport = 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(sock(c.dst, c.port).to_string());
    // Each case uses a new application port, 50001 to 50004, so the wait below cannot be satisfied
    // by the stream of the case before.
    const auto synack = open(c.app, ++sport, c.dst, c.port);
    ASSERT_FALSE(synack.empty());
    auto f = lwip::packet::parse(synack);
    EXPECT_EQ(sock(f->dst, f->dst_port), sock(c.app, sport));
    EXPECT_TRUE(checksums_valid(synack));
    ASSERT_TRUE(wait_for([&] { return !streams.empty() && streams.back().src.port() == sport; }));
    std::lock_guard lk(mu_);
    // The stream reports the destination exactly as the application dialled it, so the mapped
    // address arrives still mapped.
    EXPECT_EQ(streams.back().dst, sock(c.dst, c.port));
  }
  EXPECT_EQ(tun_->counters().tcp_accepted, std::size(cases));
}

TEST_F(TunFixture, StreamCarriesBytesAndEndsWithResetOrFin) {
  start();
  const Ip app = v4(10, 0, 0, 10);
  const Ip dst = v4(203, 0, 113, 5);
  // The first pass drops the stream without a shutdown and expects a reset; the second shuts it
  // down first and expects a FIN. Separate ports keep the two connections apart.
  for (bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "shut down first" : "dropped");
    const std::uint16_t sport = orderly ? 40001 : 40000;
    const auto synack = open(app, sport, dst, 80);
    ASSERT_FALSE(synack.empty());
    // The SYN-ACK takes one sequence number, so the tun's first data byte comes right after it.
    const std::uint32_t srv_seq = tcp_seq(synack) + 1;
    ASSERT_TRUE(wait_for([&] { return !streams.empty(); }));
    Stream s;
    {
      std::lock_guard lk(mu_);
      s = std::move(streams.back());
      // Emptying the list makes the wait at the top of the next pass wait for that pass's own
      // stream.
      streams.clear();
    }
    // The application sends "ping"; the stream reads it and answers "pong".
    send(tcp(app, sport, dst, 80, kAck | kPsh, 101, srv_seq, {'p', 'i', 'n', 'g'}));
    std::promise<std::string> got;
    // The stream is used on its own executor, not on the test's thread. The coroutine refers to
    // locals of this pass, so the test waits on the future, which is set as the last step, before
    // it moves on.
    asio::co_spawn(s.stream.get_executor(), [&]() -> asio::awaitable<void> {
      std::string buf(4, '\0');
      auto [ec, n] = co_await asio::async_read(s.stream, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      co_await asio::async_write(s.stream, asio::buffer(std::string("pong")), asio::as_tuple(asio::use_awaitable));
      // Shutting down after the write puts the FIN behind "pong", so the test can read the data
      // first and then look for the FIN.
      if (orderly) co_await s.stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      got.set_value(ec ? ec.message() : buf.substr(0, n));
    }, asio::detached);
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "ping");
    auto data = receive([&](auto p) { return packet_from(p, dst, 80) && !payload_of(p).empty(); });
    ASSERT_TRUE(data);
    EXPECT_EQ(payload_of(*data), (std::vector<std::uint8_t>{'p', 'o', 'n', 'g'}));
    if (orderly) {
      // "ping" took sequence numbers 101 to 104, so the application's own FIN below carries 105.
      // It acknowledges the tun's FIN as that packet's number plus one.
      auto fin = receive([&](auto p) { return packet_from(p, dst, 80) && (tcp_flags(p) & kFin); });
      ASSERT_TRUE(fin);
      // The application closes too; once both sides are done, dropping the stream leaves no
      // TIME_WAIT connection behind to block the port pair.
      send(tcp(app, sport, dst, 80, kFin | kAck, 105, tcp_seq(*fin) + 1));
      // Reading the end of file shows that the application's FIN has reached the stream. Dropping
      // it before that would test a half-closed connection instead.
      std::promise<bool> eof;
      asio::co_spawn(s.stream.get_executor(), [&]() -> asio::awaitable<void> {
        char b;
        auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
        eof.set_value(ec == asio::error::eof);
      }, asio::detached);
      auto eof_seen = eof.get_future();
      ASSERT_EQ(eof_seen.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(eof_seen.get());
    }
    std::promise<void> dropped;
    // The stream is destroyed on its executor as well. The wait that follows keeps s and dropped
    // alive until the posted function has used them.
    asio::post(s.stream.get_executor(), [&] {
      s.stream = AnyStream();
      dropped.set_value();
    });
    ASSERT_EQ(dropped.get_future().wait_for(20s), std::future_status::ready);
    if (orderly) EXPECT_EQ(lwip::pcb_counts().tcp_time_wait, 0u);
    if (!orderly) {
      auto rst = receive([&](auto p) { return packet_from(p, dst, 80) && (tcp_flags(p) & kRst); });
      ASSERT_TRUE(rst);
      // packet_from does not look at the receiver, so the reset is checked here to belong to this
      // connection.
      EXPECT_EQ(lwip::packet::parse(*rst)->dst_port, sport);
    }
  }
}

// Encodes a recursive A query for a fixed name. Only the id differs between calls, which lets a
// test match a reply to its query.
std::vector<std::uint8_t> query_bytes(std::uint16_t id) {
  dns::Message q;
  q.header.id = id;
  q.header.rd = true;
  q.questions.emplace_back(*dns::Name::from_text("origin.test"), dns::RecordType::a, dns::RecordClass::in);
  return *dns::encode(q);
}

TEST_F(TunFixture, DnsQueriesAreRelayedOtherPortsRouted) {
  // The local DNS server: a plain UDP socket this test answers from.
  asio::io_context server_ctx;
  // Port 0 makes the system pick a free port, so the address is known only after binding and is
  // copied to settings before start(). server_ctx is never run, since the test uses blocking calls
  // on this socket.
  asio::ip::udp::socket server(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  settings.local_dns = SocketAddr(server.local_endpoint());
  start();
  const Ip app = v4(10, 10, 0, 10);
  const auto q = query_bytes(0x4242);
  send(udp(app, 50000, v4(10, 10, 0, 2), 53, q));
  std::vector<std::uint8_t> got(512);
  asio::ip::udp::endpoint from;
  const std::size_t n = server.receive_from(asio::buffer(got), from);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + n), q);
  // Seven bytes that begin with the query's id but are too short for a DNS header. That they
  // arrive unchanged shows that the relay passes replies on without parsing them.
  const std::vector<std::uint8_t> reply{0x42, 0x42, 0x81, 0x80, 9, 9, 9};
  server.send_to(asio::buffer(reply), from);
  auto out = receive([&](auto p) { return packet_from(p, v4(10, 10, 0, 2), 53); });
  ASSERT_TRUE(out);
  EXPECT_EQ(payload_of(*out), reply);
  // The application sees the answer come from the address it asked, although a server on the
  // loopback address produced it.
  EXPECT_EQ(lwip::packet::parse(*out)->dst, app);
  EXPECT_TRUE(checksums_valid(*out));

  // Another port of the DNS address, and port 53 elsewhere, are routed.
  send(udp(app, 50000, v4(10, 10, 0, 2), 5353, {1}));
  send(udp(app, 50000, v4(10, 10, 0, 3), 53, {2}));
  // The relayed query must not show up in routed, so exactly the two datagrams sent after it are
  // expected.
  ASSERT_TRUE(wait_for([&] { return routed.size() == 2; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(routed[0].target, Address(SocketAddr::v4({10, 10, 0, 2}, 5353)));
  EXPECT_EQ(routed[1].target, Address(SocketAddr::v4({10, 10, 0, 3}, 53)));
  EXPECT_EQ(tun_->counters().associations_created, 1u);  // one application socket
  EXPECT_EQ(tun_->counters().dns_relayed, 1u);
}

TEST_F(TunFixture, ABacklogOfDatagramsIsTakenWholeAndInOrder) {
  // Queued before the tun starts, so the device holds several batches at once: every one of
  // them reaches its association, in the order sent.
  const Ip app = v4(10, 0, 0, 10);
  // Each datagram has its own source port, 30000 to 30095, and its index as payload, so a lost,
  // doubled or swapped one shows up at a known position.
  constexpr std::uint16_t kCount = 96;
  for (std::uint16_t i = 0; i < kCount; ++i) {
    send(udp(app, static_cast<std::uint16_t>(30000 + i), v4(203, 0, 113, 9), 9000,
             {static_cast<std::uint8_t>(i)}));
  }
  start();
  ASSERT_TRUE(wait_for([&] { return routed.size() == kCount; }));
  std::lock_guard lk(mu_);
  for (std::uint16_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routed[i].src, sock(app, static_cast<std::uint16_t>(30000 + i)));
    EXPECT_EQ(routed[i].payload, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  // Nothing may be dropped on the way, and each of the 96 source ports must have made one
  // association.
  EXPECT_EQ(tun_->counters().udp_dropped, 0u);
  EXPECT_EQ(tun_->counters().datagrams_dropped, 0u);
  EXPECT_EQ(tun_->counters().packets_in, kCount);
  EXPECT_EQ(tun_->counters().datagrams, kCount);
  EXPECT_EQ(tun_->counters().associations_created, kCount);
}

TEST_F(TunFixture, SilentDnsServerGetsServfailAfterTheLimit) {
  asio::io_context server_ctx;
  asio::ip::udp::socket server(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  settings.local_dns = SocketAddr(server.local_endpoint());
  // The server socket is bound but never read, so the query is delivered and no reply follows. The
  // short limit then ends the relay after 300 ms.
  settings.dns_limit = 300ms;
  start();
  send(udp(v4(10, 10, 0, 10), 40000, v4(10, 10, 0, 2), 53, query_bytes(0x0bad)));
  auto out = receive([&](auto p) { return packet_from(p, v4(10, 10, 0, 2), 53); });
  ASSERT_TRUE(out);
  auto m = dns::parse(payload_of(*out));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0x0bad);
  EXPECT_EQ(m->header.rcode, dns::Rcode::serv_fail);
  EXPECT_TRUE(m->header.rd);
  ASSERT_EQ(m->questions.size(), 1u);
  // The SERVFAIL is sent before the relay's coroutine returns, so the packet can arrive while the
  // relay still counts as in flight. That is why this waits instead of checking once.
  EXPECT_TRUE(wait_for([&] { return tun_->counters().dns_in_flight == 0; }));
}

TEST_F(TunFixture, DnsRelaysAreCapped) {
  asio::io_context server_ctx;
  asio::ip::udp::socket server(server_ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  settings.local_dns = SocketAddr(server.local_endpoint());
  settings.max_dns_relays = 3;
  start();
  // The server never answers, so the first three relays stay open and use up the cap; the two
  // queries after them are dropped.
  for (std::uint16_t i = 0; i < 5; ++i) send(udp(v4(10, 10, 0, 10), 40000 + i, v4(10, 10, 0, 2), 53, query_bytes(i)));
  ASSERT_TRUE(wait_for([&] { return tun_->counters().dns_relayed + tun_->counters().dns_dropped == 5; }));
  EXPECT_EQ(tun_->counters().dns_relayed, 3u);
  EXPECT_EQ(tun_->counters().dns_dropped, 2u);
}

TEST_F(TunFixture, AssociationsShareExpireAndAreCapped) {
  auto fake = *FakeDns::create();
  settings.fake_dns = fake;
  settings.max_associations = 3;
  const auto fip = fake->fake_ip("quic.example").value().to_v4().to_bytes();
  const Ip fake_ip = v4(fip[0], fip[1], fip[2], fip[3]);
  start();
  const Ip app = v4(10, 0, 0, 10);
  // Waiting for the routed datagrams before each check makes sure the tun has handled them, so the
  // counters are settled and the clock is not moved too early.
  auto routed_count = [&](std::size_t n) { return wait_for([&] { return routed.size() == n; }); };
  // One socket, two real destinations: one association.
  send(udp(app, 1000, v4(1, 1, 1, 1), 9, {1}));
  send(udp(app, 1000, v4(2, 2, 2, 2), 9, {2}));
  ASSERT_TRUE(routed_count(2));
  EXPECT_EQ(tun_->counters().associations_created, 1u);
  // A fake destination: an association of its own, routed to the name.
  send(udp(app, 1000, fake_ip, 443, {3}));
  ASSERT_TRUE(routed_count(3));
  EXPECT_EQ(tun_->counters().associations_created, 2u);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(routed[2].target, Address::domain("quic.example", 443));
  }
  // Idle past the time to live: the next datagram makes a new one.
  now_ = now_.load() + 301s;
  send(udp(app, 1000, v4(1, 1, 1, 1), 9, {4}));
  ASSERT_TRUE(routed_count(4));
  EXPECT_EQ(tun_->counters().associations_created, 3u);
  // Two associations are idle by now, the shared one and the fake one. The check asks for at least
  // one, so it does not depend on when the second is removed.
  EXPECT_GE(tun_->counters().associations_expired, 1u);
  // The cap: a fourth live socket evicts the least recently used.
  for (std::uint16_t port = 2000; port < 2003; ++port) send(udp(app, port, v4(1, 1, 1, 1), 9, {5}));
  ASSERT_TRUE(routed_count(7));
  EXPECT_EQ(tun_->counters().associations_created, 6u);
  EXPECT_EQ(tun_->counters().associations_evicted, 1u);
  EXPECT_LE(tun_->counters().associations, 3u);
}

TEST_F(TunFixture, FakeDestinationRepliesComeFromTheFakeAddress) {
  auto fake = *FakeDns::create();
  const auto fip = fake->fake_ip("quic.example").value().to_v4().to_bytes();
  const auto fake_dst = SocketAddr::v4({fip[0], fip[1], fip[2], fip[3]}, 443);
  const auto app = SocketAddr::v4({10, 0, 0, 10}, 1000);
  // The writer of a fake association answers from the fake address whatever the reply's
  // source (a real address, or a name through a proxy); checked on an interface of its own.
  start();
  std::vector<std::vector<std::uint8_t>> out;
  lwip::InterfaceOptions o;
  // Packets are copied as they leave the interface, because the span is only a view.
  o.output = [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); };
  auto sender = std::make_shared<UdpSender>(std::move(*lwip::Interface::add(std::move(o))));
  int reports = 0;
  FakeSourceWriter writer(sender, fake_dst, [&] { ++reports; });
  // The plain writer shares the sender but takes the source from the reply itself, so a domain
  // name, which has no address to send from, must be refused.
  UdpTunInboundWriter plain(sender);
  asio::io_context local;
  asio::co_spawn(local, [&]() -> asio::awaitable<void> {
    const std::vector<std::uint8_t> payload{1, 2};
    EXPECT_TRUE(co_await writer.send_to(app, Address(SocketAddr::v4({142, 250, 1, 1}, 443)), payload));
    EXPECT_TRUE(co_await writer.send_to(app, Address::domain("quic.example", 443), payload));
    auto r = co_await plain.send_to(app, Address::domain("quic.example", 443), payload);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "tun destination must not be an domain name address");
    }
    EXPECT_TRUE(co_await plain.send_to(app, Address(SocketAddr::v4({142, 250, 1, 1}, 443)), payload));
  }, asio::detached);
  // Returns once the coroutine has finished, so its references to locals of this test stay valid
  // throughout.
  local.run();
  // Four sends were made and the domain through the plain writer was refused, which leaves two
  // packets from the fake writer and one from the plain one.
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto f = lwip::packet::parse(out[i]);
    EXPECT_EQ(sock(f->src, f->src_port), fake_dst);
    EXPECT_EQ(sock(f->dst, f->dst_port), app);
  }
  EXPECT_EQ(lwip::packet::parse(out[2])->src, v4(142, 250, 1, 1));
  EXPECT_EQ(reports, 1);  // at most once a second
  // Takes the interface down while `out`, which its output callback writes to, still exists.
  sender->close();
}

TEST_F(TunFixture, DeviceEndEndsTheTask) {
  start();
  ::close(fds_[1]);
  // Keeps TearDown from closing the same descriptor number again.
  fds_[1] = -1;
  ASSERT_TRUE(wait_for([&] { return done_; }));
  EXPECT_EQ(ended_.kind(), ErrorKind::unexpected_eof);
}

TEST_F(TunFixture, FatalReadErrorEndsTheTask) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  start(p[1]);  // reading a pipe's write end fails with EBADF
  ASSERT_TRUE(wait_for([&] { return done_; }));
  // The error must keep the system's own code rather than being reported as an end of file.
  EXPECT_EQ(ended_.raw_os_error(), EBADF);
  // By the time the task has ended, it must also have given back its lwIP UDP endpoints.
  EXPECT_EQ(lwip::pcb_counts().udp, 0u);
}

}  // namespace
}  // namespace zorvik::tun
