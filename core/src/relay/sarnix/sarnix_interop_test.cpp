// The client against the independent server (tests/peers/sarnix: Debian's hashicorp yamux
// behind a wrapper that checks the handshake and maps the version byte), in echo mode.
#include "relay/sarnix/connection.hpp"

#include "common/crypto/base64.hpp"
#include "relay/tls13/key_exchange.hpp"

#include "relay/sarnix/sarnix_test_support.hpp"
#include "relay/tls/tls_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

namespace zorvik::sarnix {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using zorvik::testing::run_coro;
using test_support::LiteralResolver;
// Errors come back as values in a tuple instead of being thrown, so the echo code can turn them
// into a plain false.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kPsk = "interop-psk";


// Runs one server process per instance and reads its state back from the log file. The constructor
// blocks until the port is known; a port of 0 means the start failed, so each test checks it first
// and prints the log.
class SarnixPeer {
 public:
  explicit SarnixPeer(std::vector<std::string> extra = {}, bool tls = false) {
    std::vector<std::string> argv{SARNIX_PEER_PATH,
                                  "-psk",
                                  kPsk,
                                  "-route",
                                  "hop-one,hop-two",
                                  "-identity-context",
                                  std::string(settings::sarnix_identity_context),
                                  "-proof-context",
                                  std::string(settings::proof_context)};
    if (tls) {
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
          "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
          dir_.file("key.pem") + "' -out '" + dir_.file("cert.pem") + "' >/dev/null 2>&1";
      // A failed openssl run leaves port_ at 0 and no process started, which the caller's port
      // check then reports.
      if (std::system(cmd.c_str()) != 0) return;
      argv.insert(argv.end(), {"-cert", dir_.file("cert.pem"), "-key", dir_.file("key.pem")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::PeerProcess>(argv, dir_.file("peer.log"));
    // Up to 500 rounds of 20 ms, about 10 s, before the port is left at 0.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      const std::string text = log();
      // The newline must be there as well: the log can be read while the line is half written, and
      // "LISTEN 40" out of "LISTEN 40123\n" would give port 40.
      if (auto at = text.find("LISTEN "); at != std::string::npos &&
                                          text.find('\n', at) != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 7));
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return dir_.file("cert.pem"); }
  std::string log() const { return testing::read_file_text(dir_.file("peer.log")); }
  // Polls because the server writes its log in its own time, so a line may come after the client
  // has finished. Gives up with false after about 10 s.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // Declared before process_, so it is destroyed after it: the directory object outlives the
  // process that logs into it.
  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> process_;
  std::uint16_t port_ = 0;
};


// Adds to the shared settings the key and the two hops that SarnixPeer puts on the server's
// command line; the two places must be changed together.
SarnixSpec spec_for(std::uint16_t port, bool tls = false) {
  SarnixSpec spec = test_support::spec_for(port, tls);
  spec.psk = kPsk;
  spec.route = {"hop-one", "hop-two"};
  return spec;
}

// Writes `size` bytes (byte i is i*31+seed) and reads the echo back, checking every byte.
awaitable<bool> echo_exact(AnyStream& s, std::size_t size, std::uint8_t seed) {
  using namespace asio::experimental::awaitable_operators;
  auto writer = [&]() -> awaitable<bool> {
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (std::size_t done = 0; done < size;) {
      const std::size_t n = std::min(chunk.size(), size - done);
      // The pattern depends on the position in the whole stream, not in the chunk: with seed 1,
      // byte 9 is 9*31+1 = 280, stored as 24. As 31 is odd it repeats only after 256 bytes, so
      // smaller shifts show up, and different seeds tell streams apart.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((done + i) * 31 + seed);
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), kTuple);
      if (ec) co_return false;
      done += n;
    }
    // Ends only the sending direction. The reader goes on until its stream ends, so the server has
    // to learn that nothing more will come.
    auto [ec] = co_await s.async_shutdown(kTuple);
    co_return !ec;
  };
  auto reader = [&]() -> awaitable<bool> {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t got = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      // The bytes are checked before the error, since a read may report both together.
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != static_cast<std::uint8_t>((got + i) * 31 + seed)) co_return false;
      }
      got += n;
      if (ec) break;
    }
    // The loop stops on any error, so the count is what tells a complete echo from one cut short.
    co_return got == size;
  };
  // Both directions must run at once: with a payload larger than the windows, writing it all
  // before reading could stall both ends. A false result does not cancel the other side, only an
  // exception does, so both results are checked.
  auto [w, r] = co_await (writer() && reader());
  co_return w && r;
}

// The tests share this setup but not its contents: googletest builds a new fixture for each test,
// so the pool state starts out null every time. Within one test, repeated echo_once calls pass the
// same state and can reuse its connection.
class SarnixInterop : public ::testing::Test {
 protected:
  asio::io_context io;
  LiteralResolver resolver;
  ContextDialer dialer{resolver, [] {
    sys::DialOptions o;
    o.tcp.no_delay = true;
    return o;
  }()};
  AsyncMutex mutex;
  std::shared_ptr<SarnixPoolState> state;

  // One pooled sub-stream of `layer`, echoed byte-exact.
  awaitable<bool> echo_once(const SarnixLayer& layer, std::size_t size, std::uint8_t seed) {
    auto s = co_await layer.acquire(mutex, state, dialer);
    if (!s) {
      // The ASSERT macros contain a plain return, which a coroutine does not allow, so the failure
      // is recorded and false is returned by hand.
      ADD_FAILURE() << s.error();
      co_return false;
    }
    AnyStream stream = std::move(*s).into_any_stream();
    co_return co_await echo_exact(stream, size, seed);
  }
};

TEST_F(SarnixInterop, HandshakeIsAcceptedAndStreamsEcho) {
  SarnixPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  auto layer = SarnixLayer::from_spec(spec_for(peer.port()));
  ASSERT_TRUE(layer);
  run_coro(io, [&]() -> awaitable<void> {
    // 1 MiB is four times the server's 256 KiB window, so the echo completes only if credit is
    // returned along the way.
    EXPECT_TRUE(co_await echo_once(*layer, 1 << 20, 1));
    state.reset();
  });
  EXPECT_TRUE(peer.wait_for("HANDSHAKE hops=2 padding=")) << peer.log();
  EXPECT_EQ(peer.log().find("BAD"), std::string::npos) << peer.log();
  // The padding the server read is the one the proof carried, within the default range.
  std::smatch m;
  // The match results point into this string, so it has to be a named copy that outlives them.
  const std::string log = peer.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(padding=(\d+))")));
  EXPECT_GE(std::stoi(m[1]), 64);
  EXPECT_LE(std::stoi(m[1]), 512);
}

TEST_F(SarnixInterop, AThousandStreamsOpenAndClose) {
  SarnixPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  auto spec = spec_for(peer.port());
  // Far above the 1000 streams used, so that the limit gives the pool no cause to change
  // connection; the checks below expect a single handshake.
  spec.max_streams_per_connection = 100000;
  auto layer = SarnixLayer::from_spec(spec);
  ASSERT_TRUE(layer);
  // The count covers the whole process, so it is compared with its value before the test, not with
  // zero.
  const auto live_before = Session::live_count();
  run_coro(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      CO_ASSERT_TRUE(co_await echo_once(*layer, 100, static_cast<std::uint8_t>(i))) << i;
    }
    EXPECT_EQ(state->opened, 1000u);
    // A stream leaves the session's table once both sides have sent FIN: echo_exact shuts down
    // first, and the server's FIN then makes the session forget it.
    EXPECT_EQ(state->connection->session().stats().streams, 0u);
    state.reset();
  });
  // The session's read and write loops each hold a reference to it, so the count falls back only
  // after both have returned.
  EXPECT_EQ(Session::live_count(), live_before);
  // The second search starts one character past the first match, so finding nothing means that all
  // the streams shared one handshake.
  EXPECT_EQ(peer.log().find("HANDSHAKE", peer.log().find("HANDSHAKE") + 1), std::string::npos);
}

// Eight sub-streams at once, each carrying the same amount each way, byte-exact, with the
// server's 256 KiB windows making writers wait for credit throughout. 32 MiB per stream by
// default (a sanitizer build moves about 30 MiB/s); SARNIX_BULK_MIB=256 for the full run on a
// release build.
TEST_F(SarnixInterop, EightBulkStreamsAtOnce) {
  const char* mib = std::getenv("SARNIX_BULK_MIB");
  // Widened before the shift: 32 gives 33554432 bytes, while 4096 or more would overflow an int.
  const std::size_t kBulk = std::size_t(mib != nullptr ? std::atoi(mib) : 32) << 20;
  SarnixPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  auto layer = SarnixLayer::from_spec(spec_for(peer.port()));
  ASSERT_TRUE(layer);
  int ok = 0, done = 0;
  run_coro(io, [&]() -> awaitable<void> {
    // Filled completely before any echo starts, because the coroutines refer to its elements and
    // growth would move them.
    std::vector<AnyStream> streams;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await layer->acquire(mutex, state, dialer);
      CO_ASSERT_TRUE(s) << s.error();
      streams.push_back(std::move(*s).into_any_stream());
    }
    for (int i = 0; i < 8; ++i) {
      // The index is copied because the loop moves on, while the rest is captured by reference and
      // lives in the outer coroutine.
      asio::co_spawn(io, [&, i]() -> awaitable<void> {
        if (co_await echo_exact(streams[i], kBulk, static_cast<std::uint8_t>(i))) ++ok;
        ++done;
      }, asio::detached);
    }
    asio::steady_timer tick(io);
    // Keeps the outer coroutine, and with it the streams and counters, alive until every echo has
    // ended. It waits on done, not ok, so a failed echo cannot hang it.
    while (done < 8) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    state.reset();
  }, 600s);
  EXPECT_EQ(done, 8);
  EXPECT_EQ(ok, 8);
}

TEST_F(SarnixInterop, OverTls) {
  SarnixPeer peer({}, /*tls=*/true);
  ASSERT_NE(peer.port(), 0) << peer.log();
  // Each peer has a certificate of its own. ZORVIK_EXTRA_ROOTS is read once per process, so
  // setting it here would leave every later case (a repeat, a shuffled order) trusting an
  // earlier peer's certificate; the trust settings are replaced for this case instead.
  tls::testing::ScopedTrust trust(testing::read_file_text(peer.ca_file()));
  auto layer = SarnixLayer::from_spec(spec_for(peer.port(), /*tls=*/true));
  ASSERT_TRUE(layer);
  run_coro(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await echo_once(*layer, 4 << 20, 9));
    }
    state.reset();
  });
  EXPECT_TRUE(peer.wait_for("HANDSHAKE hops=2")) << peer.log();
}

#ifdef REALITY_PEER_PATH
// Sessions over REALITY: the REALITY test server in front of the multiplexing server, carrying
// each session's bytes to it after the handshake.
TEST_F(SarnixInterop, OverReality) {
  SarnixPeer sarnix;
  ASSERT_NE(sarnix.port(), 0) << sarnix.log();
  std::array<std::uint8_t, 32> server_priv{};
  for (std::size_t i = 0; i < server_priv.size(); ++i) {
    server_priv[i] = static_cast<std::uint8_t>(42 + i * 7);
  }
  // The X25519 base point, 9 in little-endian order; multiplying it by the private key gives the
  // public key.
  std::array<std::uint8_t, 32> base{9};
  const auto server_pub = tls13::x25519(server_priv, base);
  // The client dials this server, which forwards to the multiplexing one. That one must be
  // listening already, as its port goes on this command line.
  testing::PeerProcess reality(std::vector<std::string>{
      REALITY_PEER_PATH, "-private-key", crypto::hex_encode(crypto::ByteView(server_priv)),
      "-short-id", "a1b2c3", "-version", "1.8.24", "-name", "localhost", "-conns", "2",
      "-forward", "127.0.0.1:" + std::to_string(sarnix.port())});
  ASSERT_TRUE(reality.wait_for("LISTEN ")) << reality.output();
  const auto reality_port = static_cast<std::uint16_t>(
      std::atoi(reality.output().c_str() + reality.output().find("LISTEN ") + 7));
  RealitySpec r;
  r.sni = "localhost";
  r.public_key = crypto::base64_encode(crypto::ByteView(server_pub));
  r.short_id = "a1b2c3";
  r.client_version = "1.8.24";
  r.inner = TcpLeaf{TcpTarget{Address(asio::ip::make_address("127.0.0.1"), reality_port)}};
  // Port 0 is never dialled: the inner transport it belongs to is replaced on the next line.
  SarnixSpec spec = spec_for(0);
  spec.inner = SarnixInner{r};
  auto layer = SarnixLayer::from_spec(spec);
  ASSERT_TRUE(layer);
  run_coro(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await echo_once(*layer, 4 << 20, 11));
    }
    state.reset();
  });
  EXPECT_TRUE(sarnix.wait_for("HANDSHAKE hops=2")) << sarnix.log();
  EXPECT_NE(reality.output().find("AUTH ok"), std::string::npos) << reality.output();
  EXPECT_NE(reality.output().find("HANDSHAKE ok"), std::string::npos) << reality.output();
}
#endif  // REALITY_PEER_PATH

// The server's go-away ends the session; the pool's next caller gets a stream of a new one.
TEST_F(SarnixInterop, GoAwayFromTheServer) {
  SarnixPeer peer({"-behaviour", "goaway"});
  ASSERT_NE(peer.port(), 0) << peer.log();
  auto layer = SarnixLayer::from_spec(spec_for(peer.port()));
  ASSERT_TRUE(layer);
  run_coro(io, [&]() -> awaitable<void> {
    auto first = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(first) << first.error();
    auto closed = co_await first->connection->session().wait_closed();
    EXPECT_TRUE(closed) << closed.error();  // a clean end
    auto second = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(second) << second.error();
    // The first stream still holds its connection here, so the new one cannot have been given the
    // same address.
    EXPECT_NE(first->connection, second->connection);
    AnyStream stream = std::move(*second).into_any_stream();
    EXPECT_TRUE(co_await echo_exact(stream, 1000, 3));
    state.reset();
  });
}

TEST_F(SarnixInterop, ServerOpenedStreamIsRefused) {
  SarnixPeer peer({"-behaviour", "open"});
  ASSERT_NE(peer.port(), 0) << peer.log();
  auto layer = SarnixLayer::from_spec(spec_for(peer.port()));
  ASSERT_TRUE(layer);
  run_coro(io, [&]() -> awaitable<void> {
    // The client answers the server's stream with a reset of that stream alone, so its own stream
    // must still echo in full.
    EXPECT_TRUE(co_await echo_once(*layer, 1000, 4));
    state.reset();
  });
  EXPECT_TRUE(peer.wait_for("PEERSTREAM refused")) << peer.log();
}

// A server that stops answering after the handshake is given up at the keep-alive tick that
// finds a ping over 30 s old (the clock is moved on 20 s per tick).
TEST_F(SarnixInterop, SilentServerIsGivenUp) {
  SarnixPeer peer({"-behaviour", "silent"});
  ASSERT_NE(peer.port(), 0) << peer.log();
  auto layer = SarnixLayer::from_spec(spec_for(peer.port()));
  ASSERT_TRUE(layer);
  // Shared, so that copies of the callback advance one and the same clock.
  auto fake = std::make_shared<Clock::time_point>(Clock::now());
  // Set before acquire, which creates the session that uses these settings.
  layer->session_config().keepalive_interval = 20ms;
  layer->session_config().now = [fake] {
    const auto t = *fake;
    *fake += 20s;
    return t;
  };
  run_coro(io, [&]() -> awaitable<void> {
    auto s = co_await layer->acquire(mutex, state, dialer);
    CO_ASSERT_TRUE(s) << s.error();
    auto closed = co_await s->connection->session().wait_closed();
    CO_ASSERT_TRUE(!closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::timed_out);
    // The session reads the clock once per tick. Ping 1 goes out at 0 s and ping 2 at 20 s, when
    // the first is only 20 s old; at 40 s the first is over the limit and the session ends before
    // a third is sent.
    EXPECT_EQ(s->connection->session().stats().pings_sent, 2u);
    state.reset();
  });
}

}  // namespace
}  // namespace zorvik::sarnix
