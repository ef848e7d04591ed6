/*
 * Drives real listener sets over loopback sockets: which inbounds are refused and with what text,
 * which TCP and UDP ports a set holds, and what running SOCKS, HTTP and DNS listeners answer. The
 * test thread does the blocking socket calls while the fixture's worker thread runs the
 * io_context, and the coroutines that create or run a set are spawned on one strand. A test
 * adjusts config_ first, then creates a set, may spawn its run(), talks to its ports and closes it
 * through the same strand. Port ownership is judged from outside, by trying to bind the port.
 */
#include "runtime/listeners.hpp"

#include "app/routing_test_support.hpp"
#include "outbound/manager.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A port that was free on 127.0.0.1 a moment ago (bound with port 0, read
// back, released).
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Takes the port in host byte order and converts it, so the number from free_port() can be passed
// straight in.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// True when a socket of `type` can bind 127.0.0.1:port now.
bool bindable(std::uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Past connections leave TIME_WAIT entries on a TCP port; they do not
  // keep a listener from binding. (A datagram socket shares a port with this
  // option set, so it stays off there.)
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  // The probe holds the port only until the close below, so asking does not change the answer for
  // the next caller.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Sends `request` on a new connection and returns what comes back before the
// peer closes, a time limit, or `want` bytes.
std::string exchange(std::uint16_t port, const std::string& request, std::size_t want) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit applies to each recv, not to the whole exchange: a peer that keeps sending small
  // pieces can hold the loop longer than 5 s.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = loopback(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[512];
    // TCP may split an answer, so reads are joined until `want` bytes are there. The last read may
    // bring more than asked for, as each takes up to 512 bytes.
    while (got.size() < want) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the peer closed, negative an error or the time limit; both keep what has arrived
      // so far.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Owns the rule folder, the configuration and the thread that runs the io_context. Tests stay on
// their own thread and hand work to strand_, so they may block on futures without stalling the
// listeners.
class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    rpath_ = std::filesystem::temp_directory_path() /
             ("zorvik-listeners-test-" + std::to_string(::getpid()));
    // The folder has to exist first, since opening an ofstream creates the file but not its parent
    // directories.
    std::filesystem::create_directories(rpath_ / "acl");
    std::ofstream(rpath_ / "acl" / "main.acl") << "[Rule]\n";
    config_.acl.main_rule_name = "main.acl";
    config_.dns.local_dns.strategy = "fake_dns";
    worker_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the guard alone would let run() go on until its last handler finished; stop() makes
    // it return even with operations pending. The folder goes only after the worker has ended.
    work_.reset();
    io_.stop();
    worker_.join();
    std::filesystem::remove_all(rpath_);
  }

  std::shared_ptr<const Context> context() {
    // Reads config_ at the time of the call, so a test changes the strategy before create(), not
    // after.
    auto built = ContextBuilder::builder(
        {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
        rpath_.string(), config_);
    EXPECT_TRUE(built) << built.error().to_string();
    return std::make_shared<const Context>(std::move(*built));
  }

  // Runs the factory's coroutine on the strand and blocks the test thread until it is done. That
  // wait also keeps `factory` and `inbounds` alive for as long as the coroutine may use them. It
  // must not be called from the worker thread, which would then wait for itself.
  Result<std::unique_ptr<ListenerSet>> create(const std::vector<Inbound>& inbounds) {
    auto factory = make_listener_factory();
    return asio::co_spawn(strand_, factory->create(inbounds, context(), std::make_shared<OutboundManager>()),
                          asio::use_future)
        .get();
  }

  std::filesystem::path rpath_;
  config::Config config_;
  // Declared before the guard and the strand, whose initialisers take its executor.
  asio::io_context io_;
  // Without this guard run() would return as soon as nothing was queued, and coroutines spawned
  // later would never start.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_{io_.get_executor()};
  std::thread worker_;
};

TEST_F(ListenersTest, CreationFailuresNameTheirCause) {
  const std::uint16_t p = free_port();
  struct Case {
    std::vector<Inbound> inbounds;
    std::string text;  // the error text starts with this
  };
  // Covers an unknown name, a missing port, a missing address, an IPv6 address given to socks, a
  // tun inbound with nothing set and an incomplete IPv4 address. The texts are compared as
  // spelled, so correcting a spelling in the engine means changing it here too.
  const std::vector<Case> cases = {
      {{{"Socks", "127.0.0.1", p, std::nullopt, 3}}, "unknown inbound: Socks"},
      {{{"socks", "127.0.0.1", std::nullopt, std::nullopt, 3}}, "socks requires local address"},
      {{{"socks", std::nullopt, p, std::nullopt, 3}}, "socks requires local address"},
      {{{"socks", "::1", p, std::nullopt, 3}}, "socks listen address parese err:"},
      {{{"http", "127.0.0.1", std::nullopt, std::nullopt, 1}}, "http requires local address"},
      {{{"tun", std::nullopt, std::nullopt, std::nullopt, 3}}, "not set tun fd"},
      {{{"dns", "1.2.3", p, std::nullopt, 2}}, "local dns listen address parese err:"},
  };
  for (const auto& c : cases) {
    auto created = create(c.inbounds);
    ASSERT_FALSE(created) << c.text;
    // Only the beginning is compared, which leaves room for the parser's own detail after "err:".
    EXPECT_EQ(created.error().to_string().substr(0, c.text.size()), c.text);
  }
  // The strategy name is case-sensitive: "fake_dns" from SetUp is accepted, the same word in
  // capitals is not.
  config_.dns.local_dns.strategy = "FAKE_DNS";
  auto created = create({{"dns", "127.0.0.1", p, std::nullopt, 2}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "local dns config ,not support stratagy");
}

TEST_F(ListenersTest, TakenPortFailsAndClosesWhatWasBoundBefore) {
  const std::uint16_t socks = free_port();
  const std::uint16_t http = free_port();
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(http);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A listening socket keeps the port taken even for a binder that sets SO_REUSEADDR.
  ASSERT_EQ(::listen(taken, 1), 0);
  auto created = create({{"socks", "127.0.0.1", socks, std::nullopt, 3},
                         {"http", "127.0.0.1", http, std::nullopt, 1}});
  ::close(taken);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().raw_os_error(), EADDRINUSE);
  // No set was handed out, so nothing here could release the socks port; creation itself must have
  // closed both sockets that mode 3 asks for.
  EXPECT_TRUE(bindable(socks, SOCK_STREAM));
  EXPECT_TRUE(bindable(socks, SOCK_DGRAM));
}

TEST_F(ListenersTest, ModesBindTheirSocketsAndLaterInboundsReplaceEarlierOnes) {
  const std::uint16_t p = free_port();
  const std::uint16_t q = free_port();
  struct Case {
    std::vector<Inbound> inbounds;
    bool tcp, udp;  // bound on p
  };
  // For socks, 3 binds both protocols, 2 only UDP, and 1, 0 and 7 only TCP. As 7 does not add UDP,
  // the mode is not read as a bit mask. Of two dns inbounds the second wins, which leaves p free,
  // and a redir inbound is accepted but binds nothing.
  const std::vector<Case> cases = {
      {{{"socks", "127.0.0.1", p, std::nullopt, 3}}, true, true},
      {{{"socks", "127.0.0.1", p, std::nullopt, 2}}, false, true},
      {{{"socks", "127.0.0.1", p, std::nullopt, 1}}, true, false},
      {{{"socks", "127.0.0.1", p, std::nullopt, 0}}, true, false},
      {{{"socks", "127.0.0.1", p, std::nullopt, 7}}, true, false},
      {{{"dns", "127.0.0.1", p, std::nullopt, 2}}, false, true},
      {{{"dns", "127.0.0.1", p, std::nullopt, 3}}, true, true},
      {{{"dns", "127.0.0.1", p, std::nullopt, 2}, {"dns", "127.0.0.1", q, std::nullopt, 2}},
       false, false},
      {{{"redir", "127.0.0.1", p, std::nullopt, 3}}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto created = create(cases[i].inbounds);
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(!bindable(p, SOCK_STREAM), cases[i].tcp);
    EXPECT_EQ(!bindable(p, SOCK_DGRAM), cases[i].udp);
    // Destroys the set inside the result. Its run() was never started, so destruction alone has to
    // free the sockets before the next case binds p again.
    created->reset();
    EXPECT_TRUE(bindable(p, SOCK_STREAM) && bindable(p, SOCK_DGRAM));
  }
}

// The DNS listener's fixed fall-back address needs its fixed port: these
// cases run in a network namespace of their own, entered before the worker
// thread starts so that its sockets are made there too.
class ListenersInOwnNamespace : public ListenersTest {
 protected:
  void SetUp() override {
    if (!testing::enter_own_network_namespace()) {
      GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    }
    ListenersTest::SetUp();
  }
};

// A DNS inbound without both an address and a port listens on
// 127.0.0.1:1053 (UDP only), not on the address it names.
TEST_F(ListenersInOwnNamespace, DnsInboundWithoutAPortFallsBackToTheLocalDnsAddress) {
  const std::uint16_t p = free_port();
  auto bindable_on = [](const char* ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  // An address without a port, a port without an address, and neither: each must end at the
  // fall-back.
  const std::vector<Inbound> cases = {
      {"dns", "127.0.0.2", std::nullopt, std::nullopt, 2},
      {"dns", std::nullopt, p, std::nullopt, 2},
      {"dns", std::nullopt, std::nullopt, std::nullopt, 2},
  };
  for (const Inbound& in : cases) {
    SCOPED_TRACE(in.address.value_or("-") + ":" + (in.port ? std::to_string(*in.port) : "-"));
    auto created = create({in});
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_FALSE(bindable(1053, SOCK_DGRAM));
    EXPECT_TRUE(bindable(1053, SOCK_STREAM));
    // Still free, so the listener is neither on the address the first case names nor on the
    // wildcard address.
    EXPECT_TRUE(bindable_on("127.0.0.2", 1053));
    EXPECT_TRUE(bindable(p, SOCK_DGRAM));
    created->reset();
    // Each case binds the same fixed port, so it has to be free again before the next one.
    EXPECT_TRUE(bindable(1053, SOCK_DGRAM));
  }
}

TEST_F(ListenersTest, RealServersAnswerUntilClosedAndAnEmptySetEndsAtOnce) {
  const std::uint16_t socks = free_port();
  const std::uint16_t http = free_port();
  auto created = create({{"socks", "127.0.0.1", socks, std::nullopt, 3},
                         {"http", "127.0.0.1", http, std::nullopt, 1}});
  ASSERT_TRUE(created);
  // Shared ownership lets the closing handler below hold the set until it has run on the worker.
  std::shared_ptr<ListenerSet> set = std::move(*created);
  auto ran = asio::co_spawn(strand_, set->run(), asio::use_future);

  // SOCKS5 greeting without authentication: version 5, method 0.
  EXPECT_EQ(exchange(socks, std::string("\x05\x01\x00", 3), 2), std::string("\x05\x00", 2));
  // An HTTP proxy client on the HTTP port gets an HTTP answer (the target
  // refuses: nothing listens on the just-released port).
  const std::uint16_t closed = free_port();
  // 12 bytes cover "HTTP/1.1 " (9) and a three-digit status, so the read ends without waiting for
  // the connection to close.
  const auto answer = exchange(http,
                               "CONNECT 127.0.0.1:" + std::to_string(closed) +
                                   " HTTP/1.1\r\nHost: x\r\n\r\n",
                               12);
  EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << answer;

  // close() goes through the strand that run() uses, so the two do not touch the set at the same
  // time.
  asio::dispatch(strand_, [set] { set->close(); });
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  set.reset();
  bool released = false;
  // The worker may still hold the handler's copy of the set when run() is reported done, so
  // release is polled, with pauses adding up to about 1 s.
  for (int i = 0; i < 200 && !released; ++i) {
    released = bindable(socks, SOCK_STREAM) && bindable(socks, SOCK_DGRAM) &&
               bindable(http, SOCK_STREAM);
    if (!released) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(released);

  // The redir inbound yields no listener, and run() on such a set must succeed by itself, without
  // close().
  auto empty = create({{"redir", std::nullopt, std::nullopt, std::nullopt, 3}});
  ASSERT_TRUE(empty);
  std::shared_ptr<ListenerSet> none = std::move(*empty);
  auto ended = asio::co_spawn(strand_, none->run(), asio::use_future);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// A recursive A query for `name` with id 0xabcd, written by hand.
std::string dns_query(const std::string& name) {
  // Header: the id, flags 0x0100 (recursion desired), one question and no other records.
  std::string q("\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::size_t start = 0;
  while (start <= name.size()) {
    // min() turns "not found" into the end of the name. For "here.test" the labels are 4 "here"
    // and 4 "test"; start then becomes 10, past the size of 9, and the loop ends.
    const auto dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  // The zero byte ends the name; type 1 (A) and class 1 (IN) follow. "here.test" makes a query of
  // 12 + 10 + 5 = 27 bytes.
  q.append("\x00\x00\x01\x00\x01", 5);
  return q;
}

// The last 4 bytes of a reply with one A record: its address.
std::string last_address(const std::string& reply) {
  // 12 header bytes plus 4 address bytes is the least that can hold an address; the check also
  // keeps size() - 4 from wrapping.
  if (reply.size() < 16) return "(short reply)";
  std::string out;
  for (std::size_t i = reply.size() - 4; i < reply.size(); ++i) {
    if (!out.empty()) out += ".";
    // Through unsigned char, since a byte such as 198 could otherwise print as -58 where char is
    // signed.
    out += std::to_string(static_cast<unsigned char>(reply[i]));
  }
  return out;
}

// One request and one reply datagram, so a single recv is enough. The result is empty when sending
// fails or 10 s pass without a reply.
std::string udp_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = loopback(port);
  std::string got;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a),
               sizeof a) == static_cast<ssize_t>(request.size())) {
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// The DNS listener answers with the configured strategy: fake addresses
// (the same over UDP and TCP for one name), or the direct resolver's
// answer from `direct_dns`.
TEST_F(ListenersTest, DnsListenerAnswersByItsStrategy) {
  testing::TempDir dir;
  routing_test::LocalUnbound unbound(dir, {"here.test. 300 IN A 10.1.2.3"});
  ASSERT_TRUE(unbound.ready);
  struct Case {
    const char* strategy;
    const char* name;
    std::string want_prefix;  // of the answer's address
  };
  const Case cases[] = {
      {"fake_dns", "here.test", "198.18."},
      {"direct", "here.test", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    config_.dns.local_dns.strategy = c.strategy;
    config_.dns.local_dns.direct_dns = unbound.upstream();
    const std::uint16_t p = free_port();
    auto created = create({{"dns", "127.0.0.1", p, std::nullopt, 3}});
    ASSERT_TRUE(created) << created.error().to_string();
    std::shared_ptr<ListenerSet> set = std::move(*created);
    auto ran = asio::co_spawn(strand_, set->run(), asio::use_future);

    const std::string q = dns_query(c.name);
    const std::string over_udp = udp_exchange(p, q);
    ASSERT_GE(over_udp.size(), 16u);
    EXPECT_EQ(over_udp.substr(0, 2), "\xab\xcd");
    const std::string address = last_address(over_udp);
    EXPECT_EQ(address.rfind(c.want_prefix, 0), 0u) << address;
    // DNS over TCP puts a two-byte big-endian length before the message: 0 and 27 for this query.
    // The fixed zero high byte limits it to queries below 256 bytes.
    const std::string framed = std::string(1, '\0') + static_cast<char>(q.size()) + q;
    // Expects the UDP reply's size plus the two length bytes; asking for more would wait for a
    // close or the time limit.
    const std::string over_tcp = exchange(p, framed, 2 + over_udp.size());
    EXPECT_EQ(last_address(over_tcp), address);

    asio::dispatch(strand_, [set] { set->close(); });
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace zorvik
