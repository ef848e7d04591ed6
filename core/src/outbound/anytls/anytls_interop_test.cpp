// The AnyTLS client over TLS (ssl::stream<AnyStream>) against an independent server
// (tests/peers/anytls) that checks the password hash, the packet sizes against the padding
// scheme in force, the settings frame and every frame the client sends, and that can be told
// to act: send a new scheme, a heartbeat request, a stream close, an alert, an empty data
// frame, frames a client ignores, or a frame cut across TLS records.
#include "outbound/anytls/anytls.hpp"
#include "outbound/anytls/padding.hpp"

#include "common/crypto/bytes.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::anytls {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kAgent = "zorvik-test/1";
constexpr const char* kEchoHost = "echo.anytls.test";

// The built-in scheme, written out here on its own so that a change to the client's copy shows
// up as a digest the server does not know.
constexpr const char* kDefaultScheme =
    "stop=10\n    0=22-58\n    1=180-460\n    2=480-1050,c,200-580,c,400-880\n    3=42-130\n"
    "    4=320-1100,c,180-540\n    5=78-240\n    6=400-960,c,260-720\n    7=60-180\n"
    "    8=380-1080\n    9=70-220";
constexpr const char* kDefaultMd5 = "7df74b934eefa19f64e3b331b1172562";

// A scheme the server sends on command; its sizes are fixed so the packets are exact.
constexpr const char* kUpdateScheme = "stop=4\n0=10-10\n1=c\n2=300-300\n3=c";
constexpr const char* kUpdateMd5 = "710f9d24bb7748f5acfe04c131321f8c";

// Puts the built-in scheme back as the process-wide one when a test ends, whatever it did.
struct DefaultSchemeGuard {
  DefaultSchemeGuard() { restore(); }
  ~DefaultSchemeGuard() { restore(); }
  static void restore() {
    EXPECT_TRUE(PaddingFactory::replace_default(crypto::as_bytes(kDefaultPaddingScheme)));
  }
};

// The server process with its certificate and scheme files; the port it reports.
class AnytlsPeer {
 public:
  explicit AnytlsPeer(const char* update_scheme = kUpdateScheme) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                            "-nodes -days 2 -subj /CN=localhost -addext "
                            "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                            dir_.file("key.pem") + "' -out '" + dir_.file("cert.pem") +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    process_ = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{ANYTLS_PEER_PATH, "-cert", dir_.file("cert.pem"), "-key",
                                 dir_.file("key.pem"), "-password", kPassword, "-client", kAgent,
                                 "-scheme", dir_.write("default.txt", kDefaultScheme),
                                 "-update-scheme", dir_.write("update.txt", update_scheme),
                                 "-echo-host", kEchoHost},
        dir_.file("peer.log"));
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      const std::string text = log();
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

  // Waits, within a bound, until the log holds `text`.
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // "cN PACKET n bytes=b pad=p" lines of connection `conn`: packet -> {bytes, pad}.
  std::map<int, std::pair<int, int>> packets(int conn) const {
    std::map<int, std::pair<int, int>> out;
    const std::regex line("c" + std::to_string(conn) + R"( PACKET (\d+) bytes=(\d+) pad=(-?\d+))");
    const std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out[std::stoi((*it)[1])] = {std::stoi((*it)[2]), std::stoi((*it)[3])};
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

// TCP, then TLS checked against the test certificate, handed on as an AnyStream.
asio::awaitable<Result<AnyStream>> tls_connect(std::uint16_t port, std::string ca_file) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                          as_tuple(use_awaitable));
  if (ec) co_return Error::from_code(ec);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code lec;
  ctx.load_verify_file(ca_file, lec);
  if (lec) co_return Error::from_code(lec);
  asio::ssl::stream<AnyStream> tls(AnyStream(std::move(sock)), ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
  SSL_set1_host(tls.native_handle(), "localhost");
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
  if (hec) co_return Error::from_code(hec);
  co_return AnyStream(std::move(tls));
}

asio::awaitable<Result<AnyStream>> open(const AnytlsPeer& peer, Address target,
                                        std::string password = kPassword) {
  auto tls = co_await tls_connect(peer.port(), peer.ca_file());
  if (!tls) co_return tls.error();
  co_return co_await AnytlsCodec::connect(std::move(*tls), password, kAgent, target);
}

Address echo_target() { return Address::domain(kEchoHost, 7); }

asio::awaitable<Result<void>> send(AnyStream& s, std::string text) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), as_tuple(use_awaitable));
  if (ec) co_return to_error(ec);
  co_return Result<void>();
}

// Exactly n bytes, or the error that came first.
asio::awaitable<Result<std::string>> receive(AnyStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), as_tuple(use_awaitable));
  if (ec) co_return to_error(ec);
  co_return out;
}

// Writes `text` as one packet and reads the echo of it.
asio::awaitable<Result<void>> round_trip(AnyStream& s, std::string text) {
  if (auto w = co_await send(s, text); !w) co_return w.error();
  auto r = co_await receive(s, text.size());
  if (!r) co_return r.error();
  if (*r != text) co_return Error(ErrorKind::invalid_data, "echo '" + *r + "' for '" + text + "'");
  co_return Result<void>();
}

// Sends the control line "CMD <name>" and reads the answer it gives.
asio::awaitable<Result<void>> command(AnyStream& s, std::string name, std::string answer) {
  if (auto w = co_await send(s, "CMD " + name + "\n"); !w) co_return w.error();
  if (answer.empty()) co_return Result<void>();
  auto r = co_await receive(s, answer.size());
  if (!r) co_return r.error();
  if (*r != answer) co_return Error(ErrorKind::invalid_data, "answer '" + *r + "' to " + name);
  co_return Result<void>();
}

// Ten bytes naming the packet they travel in.
std::string packet_text(int packet) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "packet:%03d", packet);
  return buf;
}

TEST(AnytlsInterop, DefaultSchemePadsEveryPacketWithinItsRange) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  asio::io_context io;
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<void>> {
    auto s = co_await open(peer, echo_target());
    if (!s) co_return s.error();
    for (int packet = 2; packet <= 11; ++packet) {
      if (auto r = co_await round_trip(*s, packet_text(packet)); !r) co_return r.error();
    }
    co_return Result<void>();
  }());
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().to_string() << "\n" << peer.log();
  ASSERT_TRUE(peer.wait_for("c1 PACKET 11 ")) << peer.log();

  const std::string log = peer.log();
  EXPECT_EQ(log.find("REJECT"), std::string::npos) << log;
  EXPECT_NE(log.find("c1 AUTH ok"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("c1 SETTINGS v=2 client=") + kAgent + " padding-md5=" + kDefaultMd5),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("c1 TARGET ECHO"), std::string::npos) << log;

  // Whole packet sizes for ten-byte writes (a 17-byte data frame), from the first size of
  // each packet's entry; packet 0 is 34 bytes plus its padding; from packet 10 on (stop)
  // the data frame goes alone.
  struct Row {
    int packet;
    int lo, hi;
  };
  const Row rows[] = {{0, 34 + 22, 34 + 58}, {2, 480, 1050}, {3, 42, 130},   {4, 320, 1100},
                      {5, 78, 240},          {6, 400, 960},  {7, 60, 180},   {8, 380, 1080},
                      {9, 70, 220},          {10, 17, 17},   {11, 17, 17}};
  const auto packets = peer.packets(1);
  for (const Row& row : rows) {
    SCOPED_TRACE("packet " + std::to_string(row.packet));
    auto it = packets.find(row.packet);
    ASSERT_NE(it, packets.end()) << log;
    EXPECT_GE(it->second.first, row.lo);
    EXPECT_LE(it->second.first, row.hi);
    if (row.packet >= 2) {
      EXPECT_EQ(it->second.second < 0, row.packet >= 10);
    }
  }
  ASSERT_TRUE(packets.contains(1)) << log;
  EXPECT_GE(packets.at(1).second, 180);
  EXPECT_LE(packets.at(1).second, 460);
}

TEST(AnytlsInterop, RelaysToTheTargetByteExact) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t target_port = acceptor.local_endpoint().port();
  // An echo server for a bounded number of connections.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, [s = std::move(sock)]() mutable -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (int n = 0; n < 1 << 20; ++n) {
          auto [rec, got] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          if (rec) co_return;
          auto [wec, put] = co_await asio::async_write(s, asio::buffer(buf.data(), got),
                                                       as_tuple(use_awaitable));
          if (wec) co_return;
        }
      }, asio::detached);
    }
  }, asio::detached);

  struct Case {
    const char* name;
    Address target;
    std::string logged;
    std::size_t total;
  };
  const Case cases[] = {
      {"IPv4", Address(acceptor.local_endpoint()), "TARGET 127.0.0.1:" + std::to_string(target_port),
       8u << 20},
      {"domain", Address::domain("localhost", target_port),
       "TARGET localhost:" + std::to_string(target_port), 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
      auto s = co_await open(peer, c.target);
      if (!s) co_return s.error();
      auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); };
      auto writer = [&]() -> asio::awaitable<Result<std::size_t>> {
        // Writes of varied sizes, some over the largest frame.
        std::vector<std::uint8_t> chunk(100000);
        std::size_t sent = 0;
        for (std::size_t round = 0; sent < c.total && round < 100000; ++round) {
          const std::size_t n = std::min<std::size_t>(c.total - sent, 1 + (round * 7919) % chunk.size());
          for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(sent + i);
          auto [ec, put] = co_await asio::async_write(*s, asio::buffer(chunk.data(), n),
                                                      as_tuple(use_awaitable));
          if (ec) co_return to_error(ec);
          sent += put;
        }
        co_return sent;
      };
      auto reader = [&]() -> asio::awaitable<Result<std::size_t>> {
        std::vector<std::uint8_t> buf(50000);
        std::size_t got = 0;
        for (int guard = 0; got < c.total && guard < 1 << 22; ++guard) {
          auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
          if (ec) co_return to_error(ec);
          for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != byte_at(got + i))
              co_return Error(ErrorKind::invalid_data, "mismatch at " + std::to_string(got + i));
          }
          got += n;
        }
        co_return got;
      };
      auto both = co_await (writer() && reader());
      if (!std::get<0>(both)) co_return std::get<0>(both).error();
      co_return std::get<1>(both);
    }(), 90s);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->has_value()) << done->error().to_string() << "\n" << peer.log();
    EXPECT_EQ(**done, c.total);
    EXPECT_NE(peer.log().find(c.logged), std::string::npos) << peer.log();
  }
  EXPECT_EQ(peer.log().find("REJECT"), std::string::npos) << peer.log();
}

TEST(AnytlsInterop, SchemeUpdateChangesTheNextConnectionsDigest) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  asio::io_context io;
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<void>> {
    // Connection 1 (built-in scheme) receives the new scheme in packet 2's answer and goes on
    // padding by its own copy (packet 3 is checked against the built-in scheme).
    auto first = co_await open(peer, echo_target());
    if (!first) co_return first.error();
    if (auto r = co_await command(*first, "scheme update", "OK scheme\n"); !r) co_return r.error();
    if (auto r = co_await round_trip(*first, packet_text(3)); !r) co_return r.error();
    auto bred = PaddingFactory::breed();
    if (!bred || (*bred)->md5() != kUpdateMd5)
      co_return Error(ErrorKind::other, "the process-wide scheme was not replaced");

    // Connection 2 announces and follows the new scheme: 10 bytes of padding in packet 0, an
    // empty padding frame in packet 1 (a check mark), packet 2 exactly 300 bytes, packet 3 a
    // check mark, and no padding from stop (4) on. It then asks for the built-in one back.
    auto second = co_await open(peer, echo_target());
    if (!second) co_return second.error();
    for (int packet = 2; packet <= 4; ++packet) {
      if (auto r = co_await round_trip(*second, packet_text(packet)); !r) co_return r.error();
    }
    if (auto r = co_await command(*second, "scheme default", "OK scheme\n"); !r) co_return r.error();

    auto third = co_await open(peer, echo_target());
    if (!third) co_return third.error();
    co_return co_await round_trip(*third, packet_text(2));
  }());
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().to_string() << "\n" << peer.log();
  ASSERT_TRUE(peer.wait_for("c3 PACKET 2 ")) << peer.log();

  const std::string log = peer.log();
  EXPECT_EQ(log.find("REJECT"), std::string::npos) << log;
  const std::string settings = std::string(" SETTINGS v=2 client=") + kAgent + " padding-md5=";
  EXPECT_NE(log.find("c1" + settings + kDefaultMd5), std::string::npos) << log;
  EXPECT_NE(log.find("c2" + settings + kUpdateMd5), std::string::npos) << log;
  EXPECT_NE(log.find("c3" + settings + kDefaultMd5), std::string::npos) << log;

  using Sizes = std::map<int, std::pair<int, int>>;
  const Sizes want{{0, {44, 10}}, {1, {0, 0}}, {2, {300, 276}}, {3, {17, -1}}, {4, {17, -1}}};
  Sizes got = peer.packets(2);
  got.erase(5);  // the command that restores the built-in scheme
  ASSERT_TRUE(got.contains(1)) << log;
  got[1].first = 0;  // packet 1's size depends on the settings text, not on the scheme
  EXPECT_EQ(got, want) << log;
  EXPECT_GE(peer.packets(1).at(3).first, 42);
}

// A server may send a scheme whose sizes no frame can carry. It still replaces the scheme, and
// later connections pad to the most one frame holds instead of allocating what it asks for.
TEST(AnytlsInterop, SchemeUpdateWithHugeSizesPadsAtTheFrameLimit) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer("stop=4\n0=c\n1=2147483647-2147483647\n2=2147483647-2147483647\n3=c");
  ASSERT_NE(peer.port(), 0) << peer.log();
  asio::io_context io;
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<void>> {
    auto first = co_await open(peer, echo_target());
    if (!first) co_return first.error();
    if (auto r = co_await command(*first, "scheme update", "OK scheme\n"); !r) co_return r.error();
    // The answer follows the update frame, so the new scheme is in force now.
    auto second = co_await open(peer, echo_target());
    if (!second) co_return second.error();
    for (int packet = 2; packet <= 4; ++packet) {
      if (auto r = co_await round_trip(*second, packet_text(packet)); !r) co_return r.error();
    }
    co_return Result<void>();
  }(), 90s);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().to_string() << "\n" << peer.log();
  ASSERT_TRUE(peer.wait_for("c2 PACKET 4 ")) << peer.log();
  const std::string log = peer.log();
  EXPECT_EQ(log.find("REJECT"), std::string::npos) << log;
  const auto packets = peer.packets(2);
  ASSERT_TRUE(packets.contains(1) && packets.contains(2)) << log;
  EXPECT_EQ(packets.at(1).second, 65535) << log;
  // Packet 2: a 17-byte data frame and a full padding frame.
  EXPECT_EQ(packets.at(2), std::make_pair(17 + 7 + 65535, 65535)) << log;
}

TEST(AnytlsInterop, ServerFramesReachTheReaderAsTheyShould) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  std::string split(300, '\0');
  for (std::size_t i = 0; i < split.size(); ++i) split[i] = static_cast<char>(i * 7);

  enum class End { open, eof, alert };
  struct Case {
    const char* command;
    std::string data;  // what the reader gets before the end, if any
    End end;
  };
  const Case cases[] = {
      {"empty", "after-empty", End::open},  // an empty data frame is no end of stream
      {"noise", "after-noise", End::open},  // padding, SYN-ACK, settings, unknown: ignored
      {"split", split, End::open},          // one frame in three TLS records
      {"fin", "", End::eof},
      {"alert", "", End::alert},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<void>> {
      auto s = co_await open(peer, echo_target());
      if (!s) co_return s.error();
      if (auto r = co_await command(*s, c.command, c.data); !r) co_return r.error();
      if (c.end == End::open) co_return co_await round_trip(*s, "still open");
      char buf[64];
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (n != 0) co_return Error(ErrorKind::invalid_data, "data after the end");
      if (c.end == End::eof && ec != asio::error::eof)
        co_return Error(ErrorKind::other, "not the end of stream: " + ec.message());
      if (c.end == End::alert) {
        const Error e = to_error(ec);
        if (e.message() != "failed to read data from inner stream")
          co_return Error(ErrorKind::other, "alert read as: " + e.to_string());
      }
      co_return Result<void>();
    }());
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value()) << done->error().to_string() << "\n" << peer.log();
  }
  EXPECT_EQ(peer.log().find("REJECT"), std::string::npos) << peer.log();
}

TEST(AnytlsInterop, HeartbeatIsAnsweredOncePaddingIsOver) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  asio::io_context io;
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<void>> {
    auto s = co_await open(peer, echo_target());
    if (!s) co_return s.error();
    auto* layer = dynamic_cast<AnyTlsStream*>(s->get());
    if (!layer) co_return Error(ErrorKind::other, "not an AnyTLS stream");
    // Asked in packet 2: packets 3..9 are padded and carry no reply; packet 10 does.
    if (auto r = co_await command(*s, "heartbeat", "OK heartbeat\n"); !r) co_return r.error();
    if (!layer->heartbeat_pending()) co_return Error(ErrorKind::other, "request not noted");
    for (int packet = 3; packet <= 10; ++packet) {
      if (auto r = co_await round_trip(*s, packet_text(packet)); !r) co_return r.error();
    }
    if (layer->heartbeat_pending()) co_return Error(ErrorKind::other, "reply still pending");
    // Asked in packet 11, after padding: the very next packet answers.
    if (auto r = co_await command(*s, "heartbeat", "OK heartbeat\n"); !r) co_return r.error();
    co_return co_await round_trip(*s, packet_text(12));
  }());
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().to_string() << "\n" << peer.log();
  ASSERT_TRUE(peer.wait_for("c1 PACKET 12 ")) << peer.log();
  const std::string log = peer.log();
  EXPECT_EQ(log.find("REJECT"), std::string::npos) << log;
  std::vector<std::string> replies;
  const std::regex reply(R"(c1 HEARTBEAT-REPLY packet=(\d+))");
  for (std::sregex_iterator it(log.begin(), log.end(), reply), end; it != end; ++it)
    replies.push_back((*it)[1]);
  EXPECT_EQ(replies, (std::vector<std::string>{"10", "12"})) << log;
}

TEST(AnytlsInterop, WrongPasswordIsRefused) {
  DefaultSchemeGuard guard;
  AnytlsPeer peer;
  ASSERT_NE(peer.port(), 0) << peer.log();
  asio::io_context io;
  auto done = testing::run_step(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    auto s = co_await open(peer, echo_target(), "not the password");
    if (!s) co_return s.error();  // the server may hang up before the first packet is written
    (void)co_await send(*s, packet_text(2));
    char buf[64];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) co_return to_error(ec);
    co_return n;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->has_value()) << "read " << **done << " bytes";
  EXPECT_TRUE(peer.wait_for("c1 REJECT password")) << peer.log();
}

}  // namespace
}  // namespace zorvik::anytls
