// The HTTP/2 client against real servers on 127.0.0.1: nghttpd (Debian's nghttp2-server)
// serving files over TLS and h2c, the Go peer h2echo (Go's own HTTP/2 server) for request
// bodies, GOAWAY, resets and odd responses, and a raw TCP peer that checks the client's first
// bytes and never answers.
#include "relay/h2/connection.hpp"
#include "relay/h2/h2_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include "common/io/event_loops.hpp"
#include "common/io/pipe_stream.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <variant>

namespace zorvik::h2 {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::IoThreads;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

// Completions come back as a tuple whose first element is the error code, so a failed or cancelled
// operation does not throw. That is why the call sites unpack results such as `auto [ec, n]`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The wait's error code is dropped, so a cancelled sleep returns just like one that ran its full
// time. `race` relies on this: when the operation finishes first, the losing timer ends quietly
// and adds no exception of its own.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kAwait);
}

// Races `op` against a timer: the `||` cancels the operation when the timer wins. Not a
// coroutine itself: GCC 12 mishandles an awaitable moved out of a coroutine's parameter.
template <class T>
auto race(std::chrono::milliseconds limit, awaitable<Result<T>> op) {
  // The operand order fixes the variant that `or_timeout` reads: index 0 is the operation's
  // Result, index 1 the timer. `||` resumes only when both sides have finished, so buffers and
  // streams used by `op` are no longer in use afterwards. An error inside the Result is a normal
  // completion here, so a failing operation ends the race at once.
  return std::move(op) || sleep_for(limit);
}
template <class T>
Result<T> or_timeout(std::variant<Result<T>, std::monostate> r) {
  // An error from the operation itself passes through unchanged. Only a win by the timer becomes
  // `timed_out` with "test limit", so a test can tell its own limit from the library's "h2 ping
  // timed out" by the message.
  if (r.index() == 0) return std::get<0>(std::move(r));
  return Error(ErrorKind::timed_out, "test limit");
}

// `scheme` keeps its default "https" on both transports, so h2c requests carry it too. The extra
// "x-test" field means that a request built here has at least one regular header.
Request get(const std::string& path, const std::string& authority = "localhost") {
  Request r;
  r.method = "GET";
  r.authority = authority;
  r.path = path;
  r.headers.push_back({"x-test", "zorvik"});
  return r;
}

// The stream is taken by reference and must outlive the coroutine. `chunk` must not be 0:
// `read_some` gives 0 for an empty buffer, which this loop would take for the end of the body.
awaitable<Result<std::string>> read_all(const Stream& s, std::size_t chunk = 16 * 1024) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = co_await s.read_some(asio::buffer(buf));
    // Bytes collected before the error are dropped; the caller gets either a whole body or the
    // error.
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    out.append(buf.data(), *n);
  }
  co_return Error(ErrorKind::other, "unreachable");
}

// --- peers ---

struct Nghttpd {
  // `dir` is declared before `process`, so on destruction the server goes first and the directory
  // it serves and logs to goes after it.
  TempDir dir;
  std::unique_ptr<PeerProcess> process;
  std::uint16_t port = 0;
  bool tls = false;

  explicit Nghttpd(bool with_tls) : tls(with_tls) {
    // The document root has to exist before nghttpd starts, and `put_file` writes into it later.
    std::filesystem::create_directories(dir.path() / "www");
    // nghttpd takes its port on the command line, so one is picked before the start; GoPeer works
    // the other way round and learns the port from the peer.
    port = zorvik::testing::free_loopback_port();
    // setpriv: the peer dies with the test even when a crash skips the destructors.
    std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "nghttpd",
                                  "-a",      "127.0.0.1",    "-d",   dir.file("www")};
    if (tls) {
      if (!testing::make_test_certificate(dir.path().string())) return;
      // With TLS the positional arguments are the port, the private key and the certificate, in
      // that order. Without TLS the port stands alone after `--no-tls`.
      argv.insert(argv.end(), {std::to_string(port), dir.file("key.pem"), dir.file("cert.pem")});
    } else {
      argv.insert(argv.end(), {"--no-tls", std::to_string(port)});
    }
    process = std::make_unique<PeerProcess>(argv, dir.file("nghttpd.log"));
    // Port 0 stands for a server that did not begin to listen, and the tests assert on it before
    // they connect.
    if (!zorvik::testing::wait_tcp_port(port)) port = 0;
  }
  // Returns the body it wrote, so a test can create a file and keep the expected content in one
  // statement. Tests call it while the server is already running, before they request the file.
  std::string put_file(const std::string& name, const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The content is therefore complete before a request for it can go out.
    std::ofstream(dir.path() / "www" / name, std::ios::binary) << body;
    return body;
  }
  // As a member coroutine it uses `this` after suspending, so the server object must outlive it.
  // The error first put into `s` is a placeholder that both branches overwrite.
  awaitable<Result<Connection>> connect(ConnectionOptions options = {}) {
    // (co_await inside ?: is miscompiled by GCC 12, hence the if.)
    Result<AnyStream> s = Error(ErrorKind::other);
    if (tls) {
      s = co_await testing::connect_tls(port, dir.file("cert.pem"));
    } else {
      s = co_await testing::connect_h2c(port);
    }
    if (!s) co_return s.error();
    co_return co_await Connection::handshake(std::move(*s), options);
  }
};

struct GoPeer {
  TempDir dir;
  std::unique_ptr<PeerProcess> process;
  std::uint16_t port = 0;
  bool tls = false;

  explicit GoPeer(bool with_tls) : tls(with_tls) {
    std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", H2ECHO_PEER_PATH};
    if (tls) {
      // Returning here leaves `process` null and `port` at 0, so the tests stop at their port
      // assertion.
      if (!testing::make_test_certificate(dir.path().string())) return;
      argv.insert(argv.end(), {"-cert", dir.file("cert.pem"), "-key", dir.file("key.pem")});
    }
    process = std::make_unique<PeerProcess>(argv, dir.file("peer.log"));
    // The peer reports the port it was given: "LISTEN <port>".
    for (int i = 0; i < 500 && port == 0; ++i) {
      // The log is read afresh in each round: 500 rounds with pauses of 20 ms give the peer about
      // 10 seconds. If the line has not come by then, `port` stays 0.
      const std::string log = zorvik::testing::read_file_text(dir.file("peer.log"));
      // The newline is required because the file may be read while the line is half written.
      // "LISTEN 43" without a newline could be the start of "LISTEN 43817", and would give port
      // 43.
      if (auto at = log.find("LISTEN "); at != std::string::npos && log.find('\n', at) != std::string::npos) {
        // 7 is the length of "LISTEN " with its space, and `atoi` stops at the newline.
        port = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + 7));
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  awaitable<Result<Connection>> connect(ConnectionOptions options = {}) {
    // (co_await inside ?: is miscompiled by GCC 12, hence the if.)
    Result<AnyStream> s = Error(ErrorKind::other);
    if (tls) {
      s = co_await testing::connect_tls(port, dir.file("cert.pem"));
    } else {
      s = co_await testing::connect_h2c(port);
    }
    if (!s) co_return s.error();
    co_return co_await Connection::handshake(std::move(*s), options);
  }
};

// Accepts one connection, records every byte it receives, never writes; can hang up.
class SilentPeer {
 public:
  // Binding to port 0 lets the system choose a free port. The acceptor listens as soon as it is
  // constructed, so a client may connect before `serve` has begun to run.
  explicit SilentPeer(asio::io_context& io)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        state_(std::make_shared<State>()) {
    // The coroutine owns the acceptor and a share of the state and holds no pointer to this
    // object. That matters because the tests declare the peer after `io`: the peer is destroyed
    // first, while the coroutine may still be reading.
    asio::co_spawn(io, serve(std::move(acceptor_), state_), asio::detached);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since `serve` may append on an I/O thread at the same
  // moment.
  std::string received() const {
    std::lock_guard lock(state_->mu);
    return state_->bytes;
  }
  // Becomes true on any failed read, a reset as well as an orderly end. `bytes` no longer changes
  // once it is set, because `serve` returns right then.
  bool saw_eof() const {
    std::lock_guard lock(state_->mu);
    return state_->eof;
  }
  // Does nothing when no client has been accepted yet, as `socket` is still null. The handler
  // holds its own reference to the state, so the socket lives until the handler runs. A shutdown,
  // unlike a close, leaves the socket object open: the client sees the end of the stream, and the
  // pending read in `serve` completes and sets `eof`.
  void hang_up() {
    auto st = state_;
    std::lock_guard lock(st->mu);
    if (st->socket) asio::post(st->socket->get_executor(), [st] {
        boost::system::error_code ec;
        st->socket->shutdown(asio::socket_base::shutdown_both, ec);
      });
  }

 private:
  // Shared between the coroutine on an I/O thread and the test that queries it; `mu` guards the
  // other fields.
  struct State {
    std::mutex mu;
    std::string bytes;
    bool eof = false;
    std::shared_ptr<asio::ip::tcp::socket> socket;
  };
  static awaitable<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<State> st) {
    auto [ec, sock] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    auto s = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
    {
      // The extra block releases the lock before the first read. A mutex held across `co_await`
      // would block the test's queries for as long as the peer waits, and the coroutine might
      // resume on another thread, which may not unlock it.
      std::lock_guard lock(st->mu);
      st->socket = s;
    }
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await s->async_read_some(asio::buffer(buf), kAwait);
      // Taken after the read has completed and released at the end of the round, so it is not held
      // while the next read waits.
      std::lock_guard lock(st->mu);
      if (rec) {
        st->eof = true;
        co_return;
      }
      st->bytes.append(buf, n);
    }
    co_return;
  }
  asio::ip::tcp::acceptor acceptor_;
  // Members are initialised in declaration order, so this reads the port after `acceptor_` is
  // bound and before the constructor's body moves the acceptor into `serve`. Moving this member
  // above `acceptor_` would read an unconstructed object.
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::shared_ptr<State> state_;
};

// Polls `pred` until it holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // Blocks the calling thread, so it belongs in test bodies. Inside a coroutine the tests poll
  // with `co_await sleep_for` instead, which leaves the I/O thread free for the connection.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The clock is looked at only after `pred` has failed, so the condition is tested at least
    // once, even with a limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// --- file transfers against nghttpd, over TLS and h2c ---

class NghttpdTest : public ::testing::TestWithParam<bool> {};

TEST_P(NghttpdTest, GetsFilesByteExactAndStatusOfMissingOne) {
  Nghttpd server(GetParam());
  ASSERT_NE(server.port, 0);
  const std::string small = server.put_file("small.bin", testing::pattern_bytes(1000, 1));
  const std::string empty = server.put_file("empty.bin", "");
  // 8 MiB is four default stream windows (2 MiB) and two default connection windows (4 MiB). The
  // transfer can complete only if read bytes give credit back at both levels.
  const std::string big = server.put_file("big.bin", testing::pattern_bytes(8 << 20, 2));
  IoThreads io;
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await server.connect();
    if (!conn) co_return conn.error();
    struct Case {
      std::string path;
      unsigned status;
      const std::string* body;
    };
    // A null `body` means that the content is the server's own error page: it is still read to its
    // end but not compared.
    const Case cases[] = {{"/small.bin", 200, &small},
                          {"/empty.bin", 200, &empty},
                          {"/big.bin", 200, &big},
                          {"/missing.bin", 404, nullptr}};
    for (const auto& c : cases) {
      auto s = co_await conn->open(get(c.path), true);
      if (!s) co_return s.error();
      auto head = co_await s->read_response();
      if (!head) co_return head.error();
      EXPECT_EQ(head->status, c.status) << c.path;
      auto body = co_await read_all(*s);
      if (!body) co_return body.error();
      if (c.body) {
        EXPECT_EQ(body->size(), c.body->size()) << c.path;
        EXPECT_TRUE(*body == *c.body) << c.path;
      }
    }
    // All four bodies were read to their end, so no received byte may still be counted as unread.
    // A rest here would mean that the accounting, and with it the window credit, had drifted.
    EXPECT_EQ(conn->stats().buffered_bytes, 0u);
    conn->close();
    co_return co_await conn->wait_closed();
  }());
  // Two layers are checked: the outer one says whether the run gave a result at all, the inner
  // Result holds what the coroutine returned.
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

TEST_P(NghttpdTest, ManyConcurrentStreamsBeyondThePeersLimit) {
  Nghttpd server(GetParam());
  ASSERT_NE(server.port, 0);
  constexpr int kStreams = 150;  // nghttpd allows 100 at a time; the rest wait in the session
  std::vector<std::string> bodies;
  for (int i = 0; i < kStreams; ++i) {
    // Length and pattern differ from file to file, from 20000 bytes for the first to 20000 + 149 *
    // 331 = 69319 for the last. Data delivered to the wrong stream therefore shows up in the
    // comparison.
    bodies.push_back(server.put_file("f" + std::to_string(i),
                                     testing::pattern_bytes(20000 + i * 331, i + 7)));
  }
  IoThreads io;
  auto conn = io.run(server.connect());
  ASSERT_TRUE(conn.has_value() && *conn);
  std::vector<std::future<Result<std::string>>> results;
  for (int i = 0; i < kStreams; ++i) {
    // The lambda has no captures and gets everything as parameters by value, which are copied into
    // the coroutine frame. It is called right here and the lambda object dies with this statement,
    // while the coroutine runs on; captures would dangle.
    results.push_back(asio::co_spawn(
        io.io,
        [](Connection c, std::string path) -> awaitable<Result<std::string>> {
          auto s = co_await c.open(get(path), true);
          if (!s) co_return s.error();
          auto head = co_await s->read_response();
          if (!head) co_return head.error();
          co_return co_await read_all(*s, 4096);
        }(**conn, "/f" + std::to_string(i)),
        asio::use_future));
  }
  for (int i = 0; i < kStreams; ++i) {
    // Waiting with a limit turns a stuck stream into a test failure with its index; a bare `get()`
    // would hang the test.
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready) << i;
    auto r = results[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_TRUE(*r == bodies[i]) << i;
  }
  // Polled because a reader can have its last byte before the connection has counted the stream as
  // closed.
  EXPECT_TRUE(eventually([&] { return (*conn)->stats().open_streams == 0; }));
}

// The engine's model: the pooled connection lives on the loop that dialled it,
// and connections on every other loop open streams on it at once; each
// caller's every step resumes on its own loop.
TEST_P(NghttpdTest, StreamsFromEveryWorkerLoopShareOneConnection) {
  Nghttpd server(GetParam());
  ASSERT_NE(server.port, 0);
  constexpr int kLoops = 4;
  constexpr int kPerLoop = 12;
  std::vector<std::string> bodies;
  for (int i = 0; i < kLoops * kPerLoop; ++i) {
    bodies.push_back(server.put_file("w" + std::to_string(i),
                                     testing::pattern_bytes(30000 + i * 577, i + 11)));
  }
  io::EventLoops loops(kLoops);
  auto dialled = std::make_shared<std::promise<Result<Connection>>>();
  auto conn_future = dialled->get_future();
  // Here `co_spawn` receives the lambda itself and not the awaitable it returns. It keeps the
  // lambda alive until the coroutine ends, so the captures stay valid across suspension points.
  asio::co_spawn(
      loops.executor(0),
      [&server, dialled]() -> awaitable<void> { dialled->set_value(co_await server.connect()); },
      asio::detached);
  ASSERT_EQ(conn_future.wait_for(30s), std::future_status::ready);
  auto conn = conn_future.get();
  ASSERT_TRUE(conn) << conn.error();

  struct Outcome {
    Result<std::string> body = Error(ErrorKind::other, "not run");
    bool stayed_on_loop = true;
  };
  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < kLoops * kPerLoop; ++i) {
    // Streams are dealt out in turn: 48 streams over 4 loops, 12 on each. Loop 0, which dialled
    // the connection, gets its share too, so both the local and the cross-loop case are covered.
    const int loop = i % kLoops;
    auto done = std::make_shared<std::promise<Outcome>>();
    results.push_back(done->get_future());
    asio::co_spawn(
        loops.executor(static_cast<std::size_t>(loop)),
        [](Connection c, std::string path, int loop,
           std::shared_ptr<std::promise<Outcome>> done) -> awaitable<void> {
          Outcome out;
          // `&=` makes a failure stick: one step on a wrong loop leaves the flag false for good.
          // It has to be called directly after each `co_await`, because that is where a coroutine
          // may come back on another thread.
          auto here = [&] { out.stayed_on_loop &= io::EventLoops::current_index() == loop; };
          here();
          auto s = co_await c.open(get(path), true);
          here();
          if (!s) {
            out.body = s.error();
          } else if (auto head = co_await s->read_response(); here(), !head) {
            out.body = head.error();
          } else {
            std::string got;
            std::vector<char> buf(4096);
            // The largest body is 30000 + 47 * 577 = 57119 bytes and a read that is not the end
            // gives at least one byte, so a working stream stays well below this cap. If the cap
            // is reached, `body` keeps its initial "not run" error and the test fails.
            for (int reads = 0; reads < 100000; ++reads) {
              auto n = co_await s->read_some(asio::buffer(buf));
              here();
              if (!n) {
                out.body = n.error();
                break;
              }
              if (*n == 0) {
                out.body = std::move(got);
                break;
              }
              got.append(buf.data(), *n);
            }
          }
          done->set_value(std::move(out));
        }(*conn, "/w" + std::to_string(i), loop, done),
        asio::detached);
  }
  for (int i = 0; i < kLoops * kPerLoop; ++i) {
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready) << i;
    auto r = results[i].get();
    ASSERT_TRUE(r.body) << i << ": " << r.body.error();
    EXPECT_TRUE(*r.body == bodies[i]) << i;
    EXPECT_TRUE(r.stayed_on_loop) << i << ": a step resumed on another loop";
  }
  EXPECT_TRUE(eventually([&] { return conn->stats().open_streams == 0; }));
  conn->close();
}

TEST_P(NghttpdTest, SlowReaderHoldsThePeerBackAtTheWindow) {
  Nghttpd server(GetParam());
  ASSERT_NE(server.port, 0);
  const std::string big = server.put_file("big.bin", testing::pattern_bytes(8 << 20, 3));
  IoThreads io;
  ConnectionOptions options;
  // The stream window is half the connection window, so with a single stream it is the stream
  // window that stops the server.
  options.stream_window = 256 * 1024;
  options.connection_window = 512 * 1024;
  auto conn = io.run(server.connect(options));
  ASSERT_TRUE(conn.has_value() && *conn);
  auto stream = io.run((*conn)->open(get("/big.bin"), true));
  ASSERT_TRUE(stream.has_value() && *stream);
  // Nothing is read: the server may fill the stream window and no more.
  EXPECT_TRUE(eventually([&] { return (*conn)->stats().buffered_bytes >= options.stream_window; }))
      << (*conn)->stats().buffered_bytes;
  // Reaching the window is not enough: the pause gives a server that ignored it time to send more,
  // which the next check would see.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE((*conn)->stats().buffered_bytes, options.stream_window);
  // Reading in small steps, the buffer never grows past the window; the body is intact.
  auto body = io.run([](Stream& s, Connection c, std::size_t window) -> awaitable<Result<std::string>> {
    std::string out;
    std::vector<char> buf(8192);
    std::size_t most = 0;
    for (;;) {
      auto n = co_await s.read_some(asio::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) break;
      out.append(buf.data(), *n);
      // Sampled after each read, when credit has gone back and the server may already have
      // refilled the buffer.
      most = std::max(most, c.stats().buffered_bytes);
      // Pauses about once per MiB so that the server can fill the window again. A read adds at
      // most 8192 bytes, so the size cannot jump over the first 8192 after a MiB boundary: from
      // 1048000, a full read lands at 1056192, remainder 7616, and the pause is taken.
      if (out.size() % (1 << 20) < 8192) co_await sleep_for(5ms);
    }
    EXPECT_LE(most, window);
    co_return out;
  }(**stream, **conn, options.stream_window));
  ASSERT_TRUE(body.has_value() && *body);
  EXPECT_TRUE(**body == big);
}

// The lambda turns the flag into the test name's suffix, so a failure reads "tls" or "h2c" and not
// an index.
INSTANTIATE_TEST_SUITE_P(Transports, NghttpdTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "tls" : "h2c"; });

// --- request bodies and stream behaviour against Go's HTTP/2 server ---

class GoPeerTest : public ::testing::TestWithParam<bool> {};

TEST_P(GoPeerTest, EchoesRequestBodiesFullDuplex) {
  GoPeer peer(GetParam());
  ASSERT_NE(peer.port, 0);
  IoThreads io;
  ConnectionOptions options;
  options.max_send_buffer = 64 * 1024;  // several refills of the queue per body
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect(options);
    if (!conn) co_return conn.error();
    for (const char* method : {"POST", "PUT"}) {
      Request req = get("/echo");
      req.method = method;
      auto s = co_await conn->open(req, false);
      if (!s) co_return s.error();
      // 3 MiB is more than the default stream window of 2 MiB. Writing everything before reading
      // would let the unread echo fill that window and stop the exchange.
      const std::string body = testing::pattern_bytes(3 << 20, 11);
      // Write and read at the same time: the echo needs both directions to move.
      auto writer = [](const Stream& st, const std::string& b) -> awaitable<Result<void>> {
        for (std::size_t at = 0; at < b.size(); at += 100000) {
          // A piece of 100000 bytes is larger than the 65536-byte send queue, so `write` has to
          // wait for the pump within a single call. The body goes out as 31 full pieces and a last
          // one of 45728 bytes.
          const std::size_t n = std::min<std::size_t>(100000, b.size() - at);
          if (auto w = co_await st.write(asio::buffer(b.data() + at, n)); !w) co_return w;
        }
        // Without this the request body stays open, and the echo has no end to pass on to
        // `read_all`.
        st.close_write();
        co_return Result<void>();
      };
      auto reader = [](const Stream& st) -> awaitable<Result<std::string>> {
        auto head = co_await st.read_response();
        if (!head) co_return head.error();
        EXPECT_EQ(head->status, 200u);
        const std::string* m = head->find("x-echo-method");
        EXPECT_TRUE(m != nullptr);
        co_return co_await read_all(st, 10000);
      };
      // `&&` cancels the other side only on an exception. An error returned in a Result is an
      // ordinary value, so both coroutines run to their end and both outcomes can be checked.
      auto [w, r] = co_await (writer(*s, body) && reader(*s));
      EXPECT_TRUE(w) << w.error();
      if (!r) co_return r.error();
      EXPECT_EQ(r->size(), body.size());
      EXPECT_TRUE(*r == body) << method;
      // The body has ended: more writes are refused.
      auto again = co_await s->write_some(asio::buffer("x", 1));
      // Both directions are over by now, so "h2 stream closed" would describe the state as well.
      // The test pins down that the ended body is reported first.
      EXPECT_EQ(again.error().message(), "h2 request body already ended");
    }
    // A short body through fetch.
    Request req = get("/echo");
    req.method = "POST";
    auto full = co_await fetch(*conn, req, "question", true, 1024);
    if (!full) co_return full.error();
    EXPECT_EQ(full->head.status, 200u);
    EXPECT_EQ(full->body, "question");
    // The temporary string lives until the whole `co_await` expression is done, so the view that
    // `fetch` holds stays valid. The 2000 echoed bytes exceed the limit of 1000.
    auto small = co_await fetch(*conn, req, std::string(2000, 'q'), true, 1000);
    EXPECT_EQ(small.error().message(), "h2 response body too large");
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

TEST_P(GoPeerTest, StreamAsAnyStreamCarriesATunnel) {
  GoPeer peer(GetParam());
  ASSERT_NE(peer.port, 0);
  IoThreads io;
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect();
    if (!conn) co_return conn.error();
    Request req = get("/echo");
    req.method = "POST";
    auto s = co_await conn->open(req, false);
    if (!s) co_return s.error();
    // The response head is not read before the conversion; the first read below has to skip it,
    // which it does for a 2xx status.
    AnyStream tunnel = std::move(*s).into_any_stream();
    // Ping-pong: each message must come back before the next is sent.
    for (int i = 0; i < 20; ++i) {
      // Lengths run from 9 bytes ("message 0") to 10 + 19 * 97 = 1853. Since no further write
      // follows until the echo is back, bytes held in the send queue waiting for more data would
      // stall the loop.
      const std::string msg = "message " + std::to_string(i) + testing::pattern_bytes(i * 97, i);
      auto [wec, wn] = co_await asio::async_write(tunnel, asio::buffer(msg), kAwait);
      if (wec) co_return Error::from_code(wec);
      std::string back(msg.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(tunnel, asio::buffer(back), kAwait);
      if (rec) co_return Error::from_code(rec);
      EXPECT_EQ(back, msg);
    }
    auto [sec] = co_await tunnel.async_shutdown(kAwait);
    EXPECT_FALSE(sec);
    char c;
    // After the shutdown the echo ends too. The 0 that `Stream::read_some` gives at the end of a
    // body appears as `eof` in the byte-stream form.
    auto [eec, en] = co_await tunnel.async_read_some(asio::buffer(&c, 1), kAwait);
    EXPECT_EQ(eec, asio::error::eof);
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

TEST_P(GoPeerTest, GoawayRefusesNewStreamsWhileOpenOnesFinish) {
  GoPeer peer(GetParam());
  ASSERT_NE(peer.port, 0);
  IoThreads io;
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect();
    if (!conn) co_return conn.error();
    auto held = co_await conn->open(get("/hold?ms=1500"), true);
    if (!held) co_return held.error();
    if (auto head = co_await held->read_response(); !head) co_return head.error();
    std::string got;
    char buf[16];
    // The five bytes may arrive in several reads. If the body ends early the `break` leaves a
    // short string, and the comparison below reports it.
    while (got.size() < 5) {
      auto n = co_await held->read_some(asio::buffer(buf));
      if (!n) co_return n.error();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "first");
    // The peer answers, then shuts down gracefully: GOAWAY while /hold is still open.
    auto bye = co_await fetch(*conn, get("/goaway"), {}, false, 100);
    if (!bye) co_return bye.error();
    EXPECT_EQ(bye->body, "bye");
    // The GOAWAY may arrive after the "bye" response is complete, so it is awaited for up to 250 *
    // 20 ms = 5 seconds.
    for (int i = 0; i < 250 && conn->can_open(); ++i) co_await sleep_for(20ms);
    EXPECT_FALSE(conn->can_open());
    EXPECT_EQ(conn->goaway_code(), std::optional<std::uint32_t>(kNoError));
    auto refused = co_await conn->open(get("/stats"), true);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "h2 connection is not accepting new streams");
      EXPECT_EQ(refused.error().kind(), ErrorKind::not_connected);
    }
    auto rest = co_await read_all(*held);
    if (!rest) co_return rest.error();
    EXPECT_EQ(*rest, "last");
    // `close()` is not called here: with the GOAWAY received and the last stream finished, the
    // connection has to end by itself and with success.
    auto raced1 = co_await race(10000ms, conn->wait_closed());
    co_return or_timeout(std::move(raced1));
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

INSTANTIATE_TEST_SUITE_P(Transports, GoPeerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "tls" : "h2c"; });

// Tests that need one peer of the kind only: plain h2c keeps them quick.
class GoPeerH2c : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
  // peer that did not start.
  void SetUp() override { ASSERT_NE(peer.port, 0); }
  // Asks over the given connection and so opens a short stream of its own; the connection must
  // still accept new ones.
  awaitable<Result<std::string>> stats(const Connection& conn) {
    auto r = co_await fetch(conn, get("/stats"), {}, false, 100);
    if (!r) co_return r.error();
    co_return r->body;
  }
  GoPeer peer{false};
  IoThreads io;
};

TEST_F(GoPeerH2c, CallersTimeLimitEndsWaitsAndCancelResetsTheStream) {
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect();
    if (!conn) co_return conn.error();
    auto s = co_await conn->open(get("/never"), true);
    if (!s) co_return s.error();
    // The server never answers: the caller's limit ends the wait, the stream stays open.
    auto raced2 = co_await race(200ms, s->read_response());
    auto head = or_timeout(std::move(raced2));
    EXPECT_EQ(head.error().kind(), ErrorKind::timed_out);
    std::array<char, 8> buf;
    auto raced3 = co_await race(100ms, s->read_some(asio::buffer(buf)));
    auto early = or_timeout(std::move(raced3));
    EXPECT_EQ(early.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(conn->stats().open_streams, 1u);
    // A cancellation signal bound to the operation works the same.
    asio::cancellation_signal signal;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 50ms);
    t.async_wait([&signal](auto) { signal.emit(asio::cancellation_type::terminal); });
    // The slot is bound to the completion token, so `emit` reaches the spawned coroutine and the
    // wait inside it. By default `co_spawn` lets only terminal cancellation through, which is the
    // type the timer emits. No race wraps the result here, so the operation's own error becomes
    // visible.
    auto bound = co_await asio::co_spawn(
        ex, s->read_response(),
        asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
    EXPECT_EQ(bound.error().message(), "h2 operation cancelled");
    EXPECT_EQ(bound.error().kind(), ErrorKind::interrupted);

    s->cancel();
    auto after = co_await s->read_response();
    EXPECT_EQ(after.error().message(), "h2 stream cancelled");
    // The server saw the reset: its handler's context ended.
    std::string seen;
    // The reset travels to the server while the test goes on, so the counter is polled for up to 5
    // seconds.
    for (int i = 0; i < 250; ++i) {
      auto st = co_await stats(*conn);
      if (!st) co_return st.error();
      seen = *st;
      if (seen == "cancelled=1") break;
      co_await sleep_for(20ms);
    }
    EXPECT_EQ(seen, "cancelled=1");
    // Dropping an unfinished stream resets it too.
    {
      auto dropped = co_await conn->open(get("/never"), true);
      if (!dropped) co_return dropped.error();
      // The short wait gives the request time to leave before the block ends. A stream dropped
      // while its HEADERS are still queued sends nothing, and the server would have no second
      // cancellation to count.
      auto raced4 = co_await race(100ms, dropped->read_response());
      (void)raced4;
    }
    for (int i = 0; i < 250; ++i) {
      auto st = co_await stats(*conn);
      if (!st) co_return st.error();
      seen = *st;
      if (seen == "cancelled=2") break;
      co_await sleep_for(20ms);
    }
    EXPECT_EQ(seen, "cancelled=2");
    // `s` still exists as a handle, but its stream was cancelled and no longer counts. The dropped
    // stream and the finished `/stats` exchanges are gone from the count too.
    EXPECT_EQ(conn->stats().open_streams, 0u);
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

TEST_F(GoPeerH2c, OversizedResponseHeadFailsOnlyItsStream) {
  ConnectionOptions options;
  options.max_header_list_size = 16 * 1024;
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect(options);
    if (!conn) co_return conn.error();
    // 40000 bytes: over the limit, spread over HEADERS and CONTINUATION frames, and under the
    // 64 KiB that nghttp2's decoder takes for one field (a larger field is a compression error
    // of the whole connection, whatever the limit).
    auto big = co_await fetch(*conn, get("/bigheader?n=40000"), {}, false, 100);
    EXPECT_FALSE(big);
    if (!big) {
      EXPECT_EQ(big.error().message(), "h2 response header list too large");
      EXPECT_EQ(big.error().kind(), ErrorKind::invalid_data);
    }
    // Just under the limit, and the connection goes on.
    auto fits = co_await fetch(*conn, get("/bigheader?n=15000"), {}, false, 100);
    if (!fits) co_return fits.error();
    EXPECT_EQ(fits->body, "ok");
    const std::string* v = fits->head.find("x-big");
    EXPECT_TRUE(v && v->size() == 15000);
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

// With a request open and the server quiet, keep-alive PINGs go out and
// their answers keep the connection, and the request, alive.
TEST_F(GoPeerH2c, AnsweredKeepAlivePingsKeepTheConnection) {
  ConnectionOptions options;
  // The short interval gives several PINGs quickly, while the 30-second timeout keeps a slow
  // machine from ending the connection by accident.
  options.keepalive_interval = 20ms;
  options.keepalive_timeout = 30s;
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect(options);
    if (!conn) co_return conn.error();
    // The open request is needed for the test: keep-alive works only while streams are open.
    auto s = co_await conn->open(get("/never"), true);
    if (!s) co_return s.error();
    for (int i = 0; i < 1000 && conn->stats().keepalive_acks < 3; ++i) co_await sleep_for(10ms);
    EXPECT_GE(conn->stats().keepalive_acks, 3u);
    EXPECT_TRUE(conn->can_open());
    EXPECT_EQ(conn->stats().open_streams, 1u);
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

// Small frames (request heads, WINDOW_UPDATEs, PINGs) are pushed out past Nagle's algorithm
// by switching TCP_NODELAY on and off again; the socket's own setting is what it was before,
// and a socket that had TCP_NODELAY on is left alone. Traffic: small exchanges and a body of
// more than the peer's receive window, echoed back byte-exact.
TEST(NagleTest, SmallWritesLeaveTheSocketsNoDelaySettingAsItWas) {
  GoPeer peer{false};
  ASSERT_NE(peer.port, 0);
  for (const bool no_delay : {false, true}) {
    SCOPED_TRACE(no_delay ? "TCP_NODELAY on" : "TCP_NODELAY off");
    IoThreads io;
    int fd = -1;
    // Larger than the peer's receive window, within ours: fetch reads only after writing.
    const std::string body = testing::pattern_bytes(1536 * 1024 + 5);
    auto out = io.run([&]() -> awaitable<Result<void>> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      auto [ec] = co_await sock.async_connect(
          asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), peer.port), kAwait);
      if (ec) co_return Error::from_code(ec);
      sock.set_option(asio::ip::tcp::no_delay(no_delay));
      // The descriptor is noted before the socket is moved into the AnyStream; the move leaves the
      // number unchanged. It is valid only while the connection holds the socket, so the
      // `getsockopt` below runs before `conn` goes out of scope.
      fd = sock.native_handle();
      auto conn = co_await Connection::handshake(AnyStream(std::move(sock)));
      if (!conn) co_return conn.error();
      for (int i = 0; i < 5; ++i) {
        auto r = co_await fetch(*conn, get("/stats"), {}, false, 1000);
        if (!r) co_return r.error();
        if (r->head.status != 200) co_return Error(ErrorKind::other, "stats status");
        auto rtt = co_await conn->ping(std::chrono::seconds(10));
        if (!rtt) co_return rtt.error();
      }
      Request echo = get("/echo");
      echo.method = "POST";
      // A body of exactly `max_body` bytes is accepted; only a larger one fails.
      auto r = co_await fetch(*conn, echo, body, true, body.size());
      if (!r) co_return r.error();
      if (r->body != body) co_return Error(ErrorKind::invalid_data, "echo differs");
      int on = -1;
      socklen_t len = sizeof on;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) {
        co_return Error::from_errno(errno);
      }
      // The option is compared as on or off, so any non-zero value counts as on.
      if ((on != 0) != no_delay) co_return Error(ErrorKind::other, "TCP_NODELAY changed");
      co_return Result<void>();
    }(), 60s);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out) << out->error();
  }
}

TEST_F(GoPeerH2c, StatusTrailersAndPing) {
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto conn = co_await peer.connect();
    if (!conn) co_return conn.error();
    for (unsigned code : {200u, 204u, 299u, 404u, 503u}) {
      auto r = co_await fetch(*conn, get("/status?code=" + std::to_string(code)), {}, false, 100);
      if (!r) co_return r.error();
      EXPECT_EQ(r->head.status, code);
      EXPECT_EQ(r->body, "");
    }
    auto s = co_await conn->open(get("/trailers"), true);
    if (!s) co_return s.error();
    if (auto h = co_await s->read_response(); !h) co_return h.error();
    // Trailers arrive after the body, so it is read to its end before `trailers()` is asked.
    auto body = co_await read_all(*s);
    if (!body) co_return body.error();
    EXPECT_EQ(*body, "body");
    EXPECT_EQ(s->trailers(), (HeaderList{{"x-checksum", "abc123"}}));
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await conn->ping(5s);
      if (!rtt) co_return rtt.error();
      EXPECT_GT(rtt->count(), 0);
    }
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

// --- a raw peer that reads and never answers ---

TEST(SilentPeerTest, FirstBytesArePrefaceOneSettingAndConnectionWindowUpdate) {
  IoThreads io;
  SilentPeer peer(io.io);
  auto conn = io.run([&]() -> awaitable<Result<Connection>> {
    auto s = co_await testing::connect_h2c(peer.port());
    if (!s) co_return s.error();
    co_return co_await Connection::handshake(std::move(*s));
  }());
  // The handshake succeeds although the peer sends nothing, since it waits only for its own
  // writes.
  ASSERT_TRUE(conn.has_value() && *conn);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // SETTINGS (type 4, stream 0) with INITIAL_WINDOW_SIZE (3) = 2097152 only, then
  // WINDOW_UPDATE (type 8, stream 0) raising the connection window to 4194304.
  const std::string settings("\x00\x00\x06\x04\x00\x00\x00\x00\x00"
                             "\x00\x04\x00\x20\x00\x00",
                             15);
  // 4194304 - 65535 = 4128769, or 0x003F0001: the frame carries the increase over the protocol's
  // default window, not the new total.
  const std::uint32_t inc = 4194304 - 65535;
  // The length is given explicitly because the bytes contain zeros, at which a plain C string
  // would end. This is the 9-byte frame header announcing 4 bytes of payload.
  std::string window("\x00\x00\x04\x08\x00\x00\x00\x00\x00", 9);
  // Appends the increment in network byte order: 00 3F 00 01.
  for (int shift : {24, 16, 8, 0}) window.push_back(static_cast<char>((inc >> shift) & 0xff));
  const std::string expected = preface + settings + window;
  ASSERT_TRUE(eventually([&] { return peer.received().size() >= expected.size(); }));
  // Equality over all 24 + 15 + 13 = 52 bytes also shows that nothing else was sent. `conn` has to
  // stay alive up to here, or the GOAWAY of a dropped connection could follow.
  EXPECT_EQ(peer.received(), expected);
}

TEST(SilentPeerTest, PingTimesOutAndHangUpFailsOpenStreams) {
  IoThreads io;
  SilentPeer peer(io.io);
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto s = co_await testing::connect_h2c(peer.port());
    if (!s) co_return s.error();
    auto conn = co_await Connection::handshake(std::move(*s));
    if (!conn) co_return conn.error();
    auto rtt = co_await conn->ping(100ms);
    EXPECT_FALSE(rtt);
    if (!rtt) {
      EXPECT_EQ(rtt.error().message(), "h2 ping timed out");
      EXPECT_EQ(rtt.error().kind(), ErrorKind::timed_out);
    }
    // The ping that timed out did not end the connection, so a stream can still be opened.
    auto stream = co_await conn->open(get("/"), true);
    if (!stream) co_return stream.error();
    peer.hang_up();
    auto raced5 = co_await race(5000ms, stream->read_response());
    auto head = or_timeout(std::move(raced5));
    EXPECT_FALSE(head);
    if (!head) {
      EXPECT_EQ(head.error().message(), "h2 connection closed by peer");
      EXPECT_EQ(head.error().kind(), ErrorKind::unexpected_eof);
    }
    auto raced6 = co_await race(5000ms, conn->wait_closed());
    auto closed = or_timeout(std::move(raced6));
    EXPECT_EQ(closed.error().message(), "h2 connection closed by peer");
    auto late = co_await conn->open(get("/"), true);
    // Once the connection has ended, `open` gives its general refusal and not the error that ended
    // the connection; that one comes from `wait_closed`.
    EXPECT_EQ(late.error().message(), "h2 connection is not accepting new streams");
    auto late_ping = co_await conn->ping(1s);
    EXPECT_FALSE(late_ping);
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

// A peer that stops answering while a request is open: the keep-alive PING
// goes unanswered, the connection ends with the keep-alive error, its request
// fails with it and no new one is taken.
TEST(SilentPeerTest, UnansweredKeepAliveEndsTheConnection) {
  IoThreads io;
  SilentPeer peer(io.io);
  ConnectionOptions options;
  options.keepalive_interval = 50ms;
  options.keepalive_timeout = 200ms;
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto s = co_await testing::connect_h2c(peer.port());
    if (!s) co_return s.error();
    auto conn = co_await Connection::handshake(std::move(*s), options);
    if (!conn) co_return conn.error();
    auto stream = co_await conn->open(get("/"), true);
    if (!stream) co_return stream.error();
    // 50 ms of silence and 200 ms without an answer make about 250 ms, so the 20-second limit
    // matters only when keep-alive does not work.
    auto raced = co_await race(20000ms, conn->wait_closed());
    auto closed = or_timeout(std::move(raced));
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error().message(), "h2 keep-alive timed out");
      EXPECT_EQ(closed.error().kind(), ErrorKind::timed_out);
    }
    // No race is needed here: the connection has already ended, so the read has its error at hand.
    auto head = co_await stream->read_response();
    EXPECT_FALSE(head);
    if (!head) {
      EXPECT_EQ(head.error().message(), "h2 keep-alive timed out");
    }
    EXPECT_FALSE(conn->can_open());
    auto late = co_await conn->open(get("/"), true);
    EXPECT_FALSE(late);
    co_return Result<void>();
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out) << out->error();
}

// Whether the client's bytes hold a frame of `type` (frames after the 24-byte
// preface: 9-byte headers, the length in their first three bytes).
bool has_frame(const std::string& got, std::uint8_t type) {
  std::size_t at = 24;
  // Input shorter than the preface and one frame header gives false. A frame counts as soon as its
  // header is there, even if the payload is still on its way.
  while (at + 9 <= got.size()) {
    // The length is big-endian. The casts keep bytes from 0x80 up from becoming negative where
    // `char` is signed, which would spoil the sum.
    const std::size_t len = (std::uint8_t(got[at]) << 16) | (std::uint8_t(got[at + 1]) << 8) |
                            std::uint8_t(got[at + 2]);
    if (std::uint8_t(got[at + 3]) == type) return true;
    // Steps over header and payload. After this client's handshake the walk goes from 24 past
    // SETTINGS (9 + 6) to 39 and past WINDOW_UPDATE (9 + 4) to 52, where the next frame begins.
    at += 9 + len;
  }
  return false;
}

TEST(SilentPeerTest, ConnectionClosesWhenNothingRefersToIt) {
  IoThreads io;
  SilentPeer peer(io.io);
  auto out = io.run([&]() -> awaitable<Result<void>> {
    auto s = co_await testing::connect_h2c(peer.port());
    if (!s) co_return s.error();
    auto conn = co_await Connection::handshake(std::move(*s));
    if (!conn) co_return conn.error();
    auto stream = co_await conn->open(get("/"), true);
    if (!stream) co_return stream.error();
    // A stream dropped before its HEADERS left needs no reset (the session
    // sends nothing for it): let the request reach the peer first.
    for (int i = 0; i < 400 && !has_frame(peer.received(), 0x1); ++i) co_await sleep_for(5ms);
    co_return Result<void>();  // the stream and the connection are dropped here
  }());
  ASSERT_TRUE(out.has_value() && *out);
  ASSERT_TRUE(has_frame(peer.received(), 0x1));  // HEADERS
  // The stream is reset, GOAWAY goes out and the transport is shut down.
  ASSERT_TRUE(eventually([&] { return peer.saw_eof(); }));
  // One copy serves both checks; after the end of input the peer adds no more bytes.
  const std::string got = peer.received();
  EXPECT_TRUE(has_frame(got, 0x3));  // RST_STREAM
  EXPECT_TRUE(has_frame(got, 0x7));  // GOAWAY
}

// --- without a network ---

TEST(LocalTest, HandshakeOverAClosedTransportFails) {
  IoThreads io;
  auto [ours, theirs] = make_pipe_pair(io.io.get_executor());
  theirs.close();
  // Drops the far end altogether, so nothing is left that could take the preface.
  theirs = AnyStream();
  auto r = io.run(Connection::handshake(std::move(ours)));
  // The run must give a result: the handshake has to fail on its write and not wait.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(LocalTest, InvalidRequestFieldsAreRefusedBeforeSending) {
  IoThreads io;
  // Nothing reads from `theirs`. It is kept until the test ends so that the transport stays open
  // and a refusal can only come from the header check.
  auto [ours, theirs] = make_pipe_pair(io.io.get_executor(), PipeOptions{1 << 20});
  auto conn = io.run(Connection::handshake(std::move(ours)));
  ASSERT_TRUE(conn.has_value() && *conn);
  // In order: an upper-case name, an empty name, a pseudo-header among the regular fields, two
  // connection-specific fields that HTTP/2 forbids, a `te` value other than "trailers", a line
  // break in a value and a space in a name.
  const std::vector<Header> bad = {{"X-Upper", "v"},        {"", "v"},
                                   {":path", "/x"},         {"connection", "close"},
                                   {"transfer-encoding", "chunked"},
                                   {"te", "gzip"},          {"x-crlf", "a\r\nb"},
                                   {"sp ace", "v"}};
  // All attempts share one connection, and a valid request follows them: a refused field must
  // leave the connection usable.
  for (const auto& h : bad) {
    Request req = get("/");
    req.headers.push_back(h);
    auto s = io.run((*conn)->open(req, true));
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(*s) << h.name;
    if (!*s) {
      EXPECT_EQ(s->error().message(), "h2 invalid header field: " + h.name);
      EXPECT_EQ(s->error().kind(), ErrorKind::invalid_input);
    }
  }
  Request ok = get("/");
  // "trailers" is the one value HTTP/2 allows for `te`, so the check has to look at the value and
  // not just the name.
  ok.headers.push_back({"te", "trailers"});
  auto s = io.run((*conn)->open(ok, true));
  ASSERT_TRUE(s.has_value() && *s);
  // A request without a body takes no body bytes.
  auto w = io.run((*s)->write_some(asio::buffer("x", 1)));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->error().message(), "h2 request body already ended");
  (*conn)->abort();
  // The connection may already be over when this wait begins; the error that ended it is still
  // reported.
  auto closed = io.run((*conn)->wait_closed());
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->error().message(), "h2 connection aborted");
}

}  // namespace
}  // namespace zorvik::h2
