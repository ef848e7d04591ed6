// The tunnel copy over in-memory pipes (and real TCP where resets matter):
// the opening phase, half-close both ways, quiet ends, a client that goes
// away while the line is silent; the traffic counters and the shared rate
// limiter of routed streams.
#include "proxy/tunnel.hpp"
#include "relay/sys/splice_pipe.hpp"

#include "common/io/pipe_stream.hpp"
#include "proxy/auto_proxy_stream.hpp"
#include "tests/peers/peer_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the tunnel did to the remote stream, in order: the size of every
// write (an empty write shows as 0) and a shutdown as -1; and, apart, the
// buffer size of every read.
struct Trace {
  std::mutex m;
  std::vector<long> ops;
  std::vector<std::size_t> reads;
  void add(long v) {
    std::lock_guard l(m);
    ops.push_back(v);
  }
  void add_read(std::size_t n) {
    std::lock_guard l(m);
    reads.push_back(n);
  }
  std::vector<long> get() {
    std::lock_guard l(m);
    return ops;
  }
};

class TracingStream final : public StreamInterface {
 public:
  TracingStream(AnyStream inner, std::shared_ptr<Trace> trace)
      : inner_(std::move(inner)), trace_(std::move(trace)) {}
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  void async_read_some(const MutableBufferArray& b, IoHandler h) override {
    trace_->add_read(b.total_size());
    inner_.async_read_some(b, std::move(h));
  }
  void async_write_some(const ConstBufferArray& b, IoHandler h) override {
    trace_->add(static_cast<long>(b.total_size()));
    if (b.total_size() == 0) {
      asio::post(inner_.get_executor(), [h = std::move(h)]() mutable { h(error_code{}, 0); });
      return;
    }
    inner_.async_write_some(b, std::move(h));
  }
  void async_shutdown(ShutdownHandler h) override {
    trace_->add(-1);
    inner_.async_shutdown(std::move(h));
  }
  void close() noexcept override { inner_.close(); }

 private:
  AnyStream inner_;
  std::shared_ptr<Trace> trace_;
};

asio::awaitable<std::string> read_exact(AnyStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTuple);
  out.resize(got);
  co_return out;
}

template <class S>
asio::awaitable<std::string> read_to_end(S& s) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 100000; ++i) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

asio::awaitable<void> write_text(AnyStream& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), kTuple);
}

asio::awaitable<void> shutdown(AnyStream& s) { co_await s.async_shutdown(kTuple); }

asio::awaitable<void> write_and_close(AnyStream& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), kTuple);
  co_await s.async_shutdown(kTuple);
}

// A client pipe, a remote pipe under a routed stream of the chosen form,
// and the tunnel between them, all on one thread.
struct TunnelRig {
  explicit TunnelRig(bool proxied, BlockSizes sizes = {}) {
    auto [app, side] = make_pipe_pair(io.get_executor());
    client_app = std::move(app);
    client_side = std::move(side);
    auto [remote_inner, origin_end] = make_pipe_pair(io.get_executor());
    origin = std::move(origin_end);
    AnyStream traced = AnyStream::make_impl<TracingStream>(std::move(remote_inner), trace);
    remote.emplace(proxied
                       ? AutoProxyStream::proxied(std::move(traced), counters, std::nullopt, sizes)
                       : AutoProxyStream::direct(std::move(traced)));
    tunnel = asio::co_spawn(io, establish_tcp_tunnel(client_side, *remote), asio::use_future);
  }

  // Runs `script` (the client's and the origin's part) and the tunnel to
  // their ends, bounded; false when either did not finish.
  bool run(asio::awaitable<void> script) {
    auto done = asio::co_spawn(io, std::move(script), asio::use_future);
    for (int i = 0; i < 400; ++i) {
      io.run_for(std::chrono::milliseconds(50));
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
          tunnel.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return true;
      }
    }
    return false;
  }

  asio::io_context io;
  std::shared_ptr<Trace> trace = std::make_shared<Trace>();
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
  AnyStream client_app, client_side, origin;
  std::optional<AutoProxyStream> remote;
  std::future<Result<void>> tunnel;
};

TEST(Tunnel, OpeningBytesGoFirstWithoutAnEmptyWrite) {
  for (bool proxied : {true, false}) {
    TunnelRig rig(proxied);
    std::string at_origin, at_client;
    ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
      co_await write_text(rig.client_app, "GET / HTTP/1.1\r\n\r\n");
      at_origin = co_await read_exact(rig.origin, 18);
      co_await write_and_close(rig.origin, "reply");
      at_client = co_await read_to_end(rig.client_app);
      co_await shutdown(rig.client_app);
    }())) << proxied;
    EXPECT_TRUE(rig.tunnel.get());
    EXPECT_EQ(at_origin, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(at_client, "reply");
    const auto ops = rig.trace->get();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.front(), 18) << "proxied=" << proxied;
    EXPECT_EQ(ops.back(), -1);
  }
}

// A server-first protocol: direct, the greeting flows at once with no
// write to the remote; proxied, after the opening wait one empty write
// reaches the routed stream's own write, then the greeting flows.
TEST(Tunnel, ServerFirstOriginWorksDirectAndProxied) {
  for (bool proxied : {false, true}) {
    TunnelRig rig(proxied);
    std::string greeting, command;
    std::vector<long> ops_before_command;
    ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
      co_await write_text(rig.origin, "220 ready\r\n");
      greeting = co_await read_exact(rig.client_app, 11);
      ops_before_command = rig.trace->get();
      co_await write_text(rig.client_app, "QUIT\r\n");
      command = co_await read_exact(rig.origin, 6);
      co_await shutdown(rig.client_app);
      co_await shutdown(rig.origin);
      co_await read_to_end(rig.client_app);
    }())) << proxied;
    EXPECT_TRUE(rig.tunnel.get());
    EXPECT_EQ(greeting, "220 ready\r\n");
    EXPECT_EQ(command, "QUIT\r\n");
    if (proxied) {
      EXPECT_EQ(ops_before_command, std::vector<long>{0});
    } else {
      EXPECT_TRUE(ops_before_command.empty());
    }
  }
}

TEST(Tunnel, ClientThatClosesBeforeSendingEndsAtOnceLeavingTheRemoteAlone) {
  TunnelRig rig(true);
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> { co_await shutdown(rig.client_app); }()));
  EXPECT_TRUE(rig.tunnel.get());
  EXPECT_TRUE(rig.trace->get().empty());
}

// Each direction ends on its own: the other keeps flowing until its reader
// ends too.
TEST(Tunnel, HalfCloseInEitherDirectionKeepsTheOtherFlowing) {
  for (bool proxied : {true, false}) {
    {  // The origin stops sending first; the client keeps uploading.
      TunnelRig rig(proxied);
      std::string client_got, origin_got;
      ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
        co_await write_text(rig.client_app, "first ");
        co_await write_and_close(rig.origin, "bye");
        client_got = co_await read_to_end(rig.client_app);
        co_await write_and_close(rig.client_app, "still uploading");
        origin_got = co_await read_to_end(rig.origin);
      }())) << proxied;
      EXPECT_TRUE(rig.tunnel.get());
      EXPECT_EQ(client_got, "bye");
      EXPECT_EQ(origin_got, "first still uploading");
    }
    {  // The client stops sending after its request; the whole response follows.
      TunnelRig rig(proxied);
      std::string client_got, origin_got;
      const std::string big(300000, 'r');
      ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
        co_await write_and_close(rig.client_app, "request");
        origin_got = co_await read_to_end(rig.origin);
        co_await (write_and_close(rig.origin, big) && [&]() -> asio::awaitable<void> {
          client_got = co_await read_to_end(rig.client_app);
        }());
      }())) << proxied;
      EXPECT_TRUE(rig.tunnel.get());
      EXPECT_EQ(origin_got, "request");
      EXPECT_EQ(client_got, big);
    }
  }
}

// The origin resets its connection while the client is still uploading:
// the tunnel ends with success and the client's side is closed.
TEST(Tunnel, ResetMidCopyEndsQuietly) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket origin(io), remote_sock(io);
  remote_sock.connect(acceptor.local_endpoint());
  acceptor.accept(origin);
  auto [client_app, client_side] = make_pipe_pair(io.get_executor());
  auto remote = AutoProxyStream::direct(AnyStream(std::move(remote_sock)));
  auto tunnel = asio::co_spawn(io, establish_tcp_tunnel(client_side, remote), asio::use_future);
  std::string client_got;
  // Named: the coroutine refers to the closure, which must outlive it.
  auto body = [&]() -> asio::awaitable<void> {
        co_await write_text(client_app, "some upload");
        char buf[11];
        co_await asio::async_read(origin, asio::buffer(buf), kTuple);
        origin.set_option(asio::socket_base::linger(true, 0));
        origin.close();  // RST
        // Keep uploading into the reset connection until the tunnel gives up.
        const std::string chunk(65536, 'u');
        for (int i = 0; i < 200; ++i) {
          auto [ec, n] = co_await client_app.async_write_some(asio::buffer(chunk), kTuple);
          if (ec) break;
        }
        client_got = co_await read_to_end(client_app);
  };
  auto script = asio::co_spawn(io, body(), asio::use_future);
  for (int i = 0; i < 400 && tunnel.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++i) {
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(tunnel.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(tunnel.get());
  for (int i = 0; i < 100 && script.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++i) {
    io.run_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(script.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(client_got.empty());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;  // includes the directory's own descriptor, the same every time
}

// A real TCP client in front of the tunnel and a line server that accepts,
// reads whatever comes and says nothing until told to.
struct SilentLineRig {
  explicit SilentLineRig(bool proxied) {
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::tcp::acceptor front(io, loopback), line(io, loopback);
    app.connect(front.local_endpoint());
    asio::ip::tcp::socket accepted(io), to_line(io);
    front.accept(accepted);
    to_line.connect(line.local_endpoint());
    line.accept(server);
    client_side = AnyStream(std::move(accepted));
    AnyStream inner(std::move(to_line));
    remote.emplace(proxied ? AutoProxyStream::proxied(std::move(inner), counters, std::nullopt, {})
                           : AutoProxyStream::direct(std::move(inner)));
    tunnel = asio::co_spawn(io, establish_tcp_tunnel(client_side, *remote), asio::use_future);
  }

  // After a failed check the tunnel may still be running: end it (both
  // peers gone) before the streams it uses go away.
  ~SilentLineRig() {
    error_code ignored;
    app.close(ignored);
    server.close(ignored);
    if (tunnel.valid()) run_until(tunnel);
  }

  // Runs the loop until `f` is ready, at most `limit`.
  template <class T>
  bool run_until(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zorvik::testing::run_until(io, f, limit);
  }

  asio::io_context io;
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
  asio::ip::tcp::socket app{io};     // the user's client
  asio::ip::tcp::socket server{io};  // the line server's end
  AnyStream client_side;
  std::optional<AutoProxyStream> remote;
  std::future<Result<void>> tunnel;
};

// A client that goes away while the line server is silent. With nothing
// left to read from the client, only an error on its socket can tell the
// tunnel it is gone: a reset ends the tunnel and frees both descriptors; an
// orderly end of stream alone does not (the client may still be reading,
// and one that has closed for good is found out by its keep-alive).
TEST(Tunnel, ClientThatGoesAwayWhileTheLineIsSilent) {
  enum class Then { reset, reset_while_answer_waits, close, read_late_answer };
  struct Case {
    const char* name;
    bool half_close_first;  // shutdown(send) after the request, seen by the line server
    Then then;
  };
  const Case cases[] = {
      {"reset while the request is still being read", false, Then::reset},
      {"half-close, then reset", true, Then::reset},
      {"half-close, leave a large answer unread, then reset", true,
       Then::reset_while_answer_waits},
      {"close for good", true, Then::close},
      {"half-close, then read a late answer", true, Then::read_late_answer},
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer(200000, 'a');
  for (bool proxied : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (proxied ? ", proxied" : ", direct"));
      const std::size_t at_start = open_descriptors();
      {
        SilentLineRig rig(proxied);
        const std::size_t with_rig = open_descriptors();
        asio::write(rig.app, asio::buffer(request));
        // The line server reads the request (and the end of stream when the
        // client half-closes) and answers nothing.
        auto got = asio::co_spawn(
            rig.io,
            [&]() -> asio::awaitable<std::string> {
              std::string in(request.size(), '\0');
              co_await asio::async_read(rig.server, asio::buffer(in), kTuple);
              if (c.half_close_first) {
                char extra;
                auto [ec, n] = co_await rig.server.async_read_some(asio::buffer(&extra, 1), kTuple);
                if (ec != asio::error::eof || n != 0) in += "<no end of stream>";
              }
              co_return in;
            },
            asio::use_future);
        if (c.half_close_first) rig.app.shutdown(asio::socket_base::shutdown_send);
        ASSERT_TRUE(rig.run_until(got));
        EXPECT_EQ(got.get(), request);

        std::future<void> flood;
        if (c.then == Then::reset_while_answer_waits) {
          // More than the socket buffers hold: the copy to the client waits
          // on its write (a write that a reset fails anyway).
          flood = asio::co_spawn(
              rig.io,
              [&]() -> asio::awaitable<void> {
                const std::string big(8 << 20, 'b');
                co_await asio::async_write(rig.server, asio::buffer(big), kTuple);
              },
              asio::use_future);
          rig.run_until(flood, std::chrono::milliseconds(200));
        }
        if (c.then == Then::reset || c.then == Then::reset_while_answer_waits) {
          rig.app.set_option(asio::socket_base::linger(true, 0));
          rig.app.close();
          ASSERT_TRUE(rig.run_until(rig.tunnel)) << "the tunnel outlived its client";
          EXPECT_TRUE(rig.tunnel.get());
          // Both of the tunnel's descriptors are closed; the line server's
          // end is still open, the client's is gone.
          EXPECT_EQ(open_descriptors(), with_rig - 3);
        } else if (c.then == Then::close) {
          rig.app.close();
          // Still waiting on the line: an end of stream is not a departure.
          rig.run_until(rig.tunnel, std::chrono::milliseconds(300));
          ASSERT_NE(rig.tunnel.wait_for(std::chrono::seconds(0)), std::future_status::ready);
          // The line's own end ends it.
          rig.server.close();
          ASSERT_TRUE(rig.run_until(rig.tunnel));
          EXPECT_TRUE(rig.tunnel.get());
        } else {
          auto read = asio::co_spawn(
              rig.io,
              [&]() -> asio::awaitable<std::string> { co_return co_await read_to_end(rig.app); },
              asio::use_future);
          // Nothing comes for a while; the client waits, and so does the tunnel.
          rig.run_until(rig.tunnel, std::chrono::milliseconds(300));
          ASSERT_NE(rig.tunnel.wait_for(std::chrono::seconds(0)), std::future_status::ready);
          auto sent = asio::co_spawn(
              rig.io,
              [&]() -> asio::awaitable<void> {
                co_await asio::async_write(rig.server, asio::buffer(answer), kTuple);
                rig.server.shutdown(asio::socket_base::shutdown_send);
              },
              asio::use_future);
          ASSERT_TRUE(rig.run_until(read));
          EXPECT_EQ(read.get(), answer);
          ASSERT_TRUE(rig.run_until(rig.tunnel));
          EXPECT_TRUE(rig.tunnel.get());
        }
      }
      EXPECT_EQ(open_descriptors(), at_start);
    }
  }
}

// Tunnels between real TCP sockets on one loop: for each, the user's
// client socket, the tunnel's two sockets and the origin's socket, with the
// remote direct or proxied (a protocol layer stands for itself here: the
// proxied form over a bare socket reads through the routed stream's layer).
struct TcpTunnels {
  struct One {
    explicit One(asio::io_context& io) : app(io), origin(io) {}
    asio::ip::tcp::socket app;     // the user's client
    asio::ip::tcp::socket origin;  // the server the tunnel reaches
    AnyStream client_side;
    std::optional<AutoProxyStream> remote;
    std::future<Result<void>> tunnel;
  };

  TcpTunnels(std::size_t n, bool proxied) {
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::tcp::acceptor front(io, loopback), line(io, loopback);
    for (std::size_t i = 0; i < n; ++i) {
      One& t = all.emplace_back(io);
      asio::ip::tcp::socket accepted(io), to_line(io);
      t.app.connect(front.local_endpoint());
      front.accept(accepted);
      to_line.connect(line.local_endpoint());
      line.accept(t.origin);
      t.client_side = AnyStream(std::move(accepted));
      AnyStream inner(std::move(to_line));
      t.remote.emplace(proxied
                           ? AutoProxyStream::proxied(std::move(inner), counters, std::nullopt, {})
                           : AutoProxyStream::direct(std::move(inner)));
      t.tunnel = asio::co_spawn(io, establish_tcp_tunnel(t.client_side, *t.remote),
                                asio::use_future);
    }
  }

  // Ends every tunnel still running (both peers gone) before the streams
  // they use go away.
  ~TcpTunnels() {
    for (auto& t : all) {
      error_code ignored;
      t.app.close(ignored);
      t.origin.close(ignored);
    }
    for (auto& t : all) {
      if (t.tunnel.valid()) run_until(t.tunnel);
    }
  }

  template <class T>
  bool run_until(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return zorvik::testing::run_until(io, f, limit);
  }
  template <class F>
  bool run(F body) {
    auto done = asio::co_spawn(io, body(), asio::use_future);
    return run_until(done);
  }
  // Lets the loop run with nothing to do from the test's side.
  void idle(std::chrono::milliseconds d = std::chrono::milliseconds(100)) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
  }

  asio::io_context io;
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
  std::deque<One> all;
};

// Bytes with no short period, so a lost, doubled or reordered chunk shows.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

template <class S>
asio::awaitable<std::string> read_n(S& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTuple);
  out.resize(got);
  co_return out;
}

template <class S>
asio::awaitable<void> send(S& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), kTuple);
}

std::size_t buffers_held_since(std::size_t base) { return tunnel_copy_buffers_in_use() - base; }

// The two ways a direct tunnel copies: through a buffer, or by the kernel
// (splice) on a thread that blocks SIGPIPE, as the engine's workers do. The
// kernel form is switched on here for the scope of one case.
class KernelCopy {
 public:
  explicit KernelCopy(bool on) : on_(on), opened_at_start_(sys::SplicePipe::opened()) {
    if (!on_) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
  }
  ~KernelCopy() {
    if (on_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  KernelCopy(const KernelCopy&) = delete;
  KernelCopy& operator=(const KernelCopy&) = delete;
  // Whether the kernel moved bytes for this case's tunnels.
  bool used() const { return sys::SplicePipe::opened() > opened_at_start_; }
  const char* name() const { return on_ ? "kernel copy" : "buffer copy"; }

 private:
  bool on_;
  std::size_t opened_at_start_;
  sigset_t saved_{};
};

// The direct form under both copies, then the proxied form.
struct Form {
  bool proxied;
  bool kernel;
};
constexpr Form kForms[] = {{false, false}, {false, true}, {true, false}};
std::string form_name(const Form& f) {
  return f.proxied ? "proxied" : f.kernel ? "direct, kernel copy" : "direct, buffer copy";
}

// Once a request and its answer have passed, a tunnel whose two readers are
// bare sockets (direct) holds no copy buffer; the proxied form keeps the one
// of the direction that reads through the protocol layer. Closing gives
// every buffer back.
TEST(TunnelBuffers, IdleTunnelsHoldNoCopyBuffers) {
  constexpr std::size_t kTunnels = 64;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form_name(form));
    const bool proxied = form.proxied;
    KernelCopy kernel(form.kernel);
    const std::size_t base = tunnel_copy_buffers_in_use();
    {
      TcpTunnels rig(kTunnels, proxied);
      ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
        for (auto& t : rig.all) co_await send(t.app, "request");
        for (auto& t : rig.all) {
          EXPECT_EQ(co_await read_n(t.origin, 7), "request");
          co_await send(t.origin, "answer");
          EXPECT_EQ(co_await read_n(t.app, 6), "answer");
        }
      }));
      rig.idle();
      EXPECT_EQ(buffers_held_since(base), proxied ? kTunnels : 0u);
      EXPECT_EQ(sys::SplicePipe::in_use(), 0u);
      for (auto& t : rig.all) EXPECT_NE(t.tunnel.wait_for(std::chrono::seconds(0)),
                                        std::future_status::ready);
    }
    EXPECT_EQ(buffers_held_since(base), 0u);
    EXPECT_EQ(kernel.used(), form.kernel);
  }
}

// Bursts in both directions at once after the tunnel has been idle arrive
// byte-exact, round after round; in between the direct tunnel holds nothing.
TEST(TunnelBuffers, BurstsAfterIdlenessArriveByteExact) {
  constexpr std::size_t kBurst = 3 << 20;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form_name(form));
    const bool proxied = form.proxied;
    KernelCopy kernel(form.kernel);
    const std::size_t base = tunnel_copy_buffers_in_use();
    TcpTunnels rig(1, proxied);
    auto& t = rig.all.front();
    // Proxied, the opening phase takes the first bytes.
    ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
      co_await send(t.app, "hello");
      EXPECT_EQ(co_await read_n(t.origin, 5), "hello");
    }));
    for (std::uint32_t round = 1; round <= 3; ++round) {
      rig.idle();
      EXPECT_EQ(buffers_held_since(base), proxied ? 1u : 0u) << "round " << round;
      EXPECT_EQ(sys::SplicePipe::in_use(), 0u) << "round " << round;
      const std::string up = noise(kBurst, round), down = noise(kBurst + round, 100 + round);
      std::string got_up, got_down;
      ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
        co_await (send(t.app, up) && send(t.origin, down) &&
                  [&]() -> asio::awaitable<void> {
                    got_up = co_await read_n(t.origin, up.size());
                  }() &&
                  [&]() -> asio::awaitable<void> {
                    got_down = co_await read_n(t.app, down.size());
                  }());
      })) << "round " << round;
      EXPECT_TRUE(got_up == up) << "upload differs in round " << round;
      EXPECT_TRUE(got_down == down) << "download differs in round " << round;
    }
    EXPECT_EQ(kernel.used(), form.kernel);
  }
}

// A reader that keeps sending while the other end does not read: the copy's
// write waits, and the direction keeps its buffer (with the bytes it read)
// until the write goes on. Nothing is lost, and once it has all passed the
// buffer goes back.
TEST(TunnelBuffers, SlowWriterSideKeepsTheBufferAndLosesNothing) {
  // More than the socket buffers on both sides of the tunnel hold.
  constexpr std::size_t kSize = 24 << 20;
  for (bool upload : {true, false}) for (bool by_kernel : {false, true}) {
    KernelCopy kernel(by_kernel);
    SCOPED_TRACE(std::string(upload ? "client to origin, " : "origin to client, ") + kernel.name());
    const std::size_t base = tunnel_copy_buffers_in_use();
    TcpTunnels rig(1, false);
    auto& t = rig.all.front();
    asio::ip::tcp::socket& sender = upload ? t.app : t.origin;
    asio::ip::tcp::socket& receiver = upload ? t.origin : t.app;
    const std::string data = noise(kSize, upload ? 7 : 8);
    auto sent = asio::co_spawn(rig.io, send(sender, data), asio::use_future);
    rig.idle(std::chrono::milliseconds(300));
    ASSERT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the sockets took everything: nothing waits";
    // What was read and not yet written waits in the buffer, or in the pipe.
    EXPECT_EQ(buffers_held_since(base), by_kernel ? 0u : 1u);
    EXPECT_EQ(sys::SplicePipe::in_use(), by_kernel ? 1u : 0u);
    std::string got;
    ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> { got = co_await read_n(receiver, kSize); }));
    ASSERT_TRUE(rig.run_until(sent));
    EXPECT_TRUE(got == data);
    rig.idle();
    EXPECT_EQ(buffers_held_since(base), 0u);
    EXPECT_EQ(sys::SplicePipe::in_use(), 0u);
    EXPECT_EQ(kernel.used(), by_kernel);
  }
}

// A half-close that comes while the tunnel is idle (holding no buffer)
// reaches the other end, and the other direction goes on until it ends too.
// A stream closed under the idle wait ends the tunnel.
TEST(TunnelBuffers, HalfCloseAndCloseWhileIdle) {
  enum class First { client_half_closes, origin_half_closes, client_stream_closed };
  for (const Form& form : kForms) {
    const bool proxied = form.proxied;
    KernelCopy kernel(form.kernel);
    for (First first : {First::client_half_closes, First::origin_half_closes,
                        First::client_stream_closed}) {
      SCOPED_TRACE(form_name(form) + ", " +
                   (first == First::client_half_closes   ? "client half-closes"
                    : first == First::origin_half_closes ? "origin half-closes"
                                                         : "client stream closed"));
      TcpTunnels rig(1, proxied);
      auto& t = rig.all.front();
      ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
        co_await send(t.app, "hello");
        EXPECT_EQ(co_await read_n(t.origin, 5), "hello");
      }));
      rig.idle();
      std::string at_origin, at_client;
      if (first == First::client_stream_closed) {
        t.client_side.close();
        ASSERT_TRUE(rig.run_until(t.tunnel));
        EXPECT_TRUE(t.tunnel.get());
        ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
          at_origin = co_await read_to_end(t.origin);
          at_client = co_await read_to_end(t.app);
        }));
        EXPECT_EQ(at_origin, "");
        EXPECT_EQ(at_client, "");
        continue;
      }
      asio::ip::tcp::socket& closer = first == First::client_half_closes ? t.app : t.origin;
      asio::ip::tcp::socket& other = first == First::client_half_closes ? t.origin : t.app;
      closer.shutdown(asio::socket_base::shutdown_send);
      std::string at_other, at_closer;
      ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
        at_other = co_await read_to_end(other);  // the end of stream, nothing else
        co_await send(other, "late answer");
        other.shutdown(asio::socket_base::shutdown_send);
        at_closer = co_await read_to_end(closer);
      }));
      EXPECT_EQ(at_other, "");
      EXPECT_EQ(at_closer, "late answer");
      ASSERT_TRUE(rig.run_until(t.tunnel));
      EXPECT_TRUE(t.tunnel.get());
    }
  }
}

// The kernel copy when a peer resets mid-transfer, either way: the tunnel
// ends with success, the other peer's connection is closed, no pipe stays
// open, and the SIGPIPE that splicing into a reset socket raises is taken
// (blocked and consumed: never delivered, never left pending).
TEST(TunnelBuffers, KernelCopyIntoAResetPeerEndsQuietly) {
  for (bool origin_resets : {true, false}) {
    SCOPED_TRACE(origin_resets ? "origin resets during an upload"
                               : "client resets during a download");
    KernelCopy kernel(true);
    TcpTunnels rig(1, false);
    auto& t = rig.all.front();
    asio::ip::tcp::socket& resetter = origin_resets ? t.origin : t.app;
    asio::ip::tcp::socket& sender = origin_resets ? t.app : t.origin;
    ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
      co_await send(sender, "first");
      EXPECT_EQ(co_await read_n(resetter, 5), "first");
      resetter.set_option(asio::socket_base::linger(true, 0));
      resetter.close();  // RST
      // Keep sending into the tunnel until it gives up.
      const std::string chunk(65536, 'u');
      for (int i = 0; i < 400; ++i) {
        auto [ec, n] = co_await sender.async_write_some(asio::buffer(chunk), kTuple);
        if (ec) break;
      }
    }));
    ASSERT_TRUE(rig.run_until(t.tunnel));
    EXPECT_TRUE(t.tunnel.get());
    EXPECT_TRUE(kernel.used());
    EXPECT_EQ(sys::SplicePipe::in_use(), 0u);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  }
}

// The copy buffers follow the remote protocol: reads from the remote take
// its largest encrypted chunk, writes to it carry at most its largest chunk
// payload (Shadowsocks 2022 65551 / 65535, AEAD 16399 / 16383, in every
// Shadowsocks form), other proxied protocols 16384 both ways, and a direct
// remote 8192 both ways.
TEST(TunnelBuffers, SizesFollowTheRemoteProtocol) {
  const std::string tcp = R"({"type":"tcp","addr":"127.0.0.1:9"})";
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto ss = [&](const std::string& method, const std::string& password, const std::string& relay) {
    return R"({"stream":{"type":"shadowsocks","method":")" + method + R"(","password":")" +
           password + R"(","relay":)" + relay + "}}";
  };
  const std::string obfs = R"({"host":"h","url":"/","inner":)" + tcp + "}";
  const std::string shadow_tls = R"({"password":"p","sni":"s","inner":)" + tcp + "}";
  struct Case {
    const char* name;
    std::string settings;  // empty: a direct remote
    std::size_t down, up;
  };
  const Case cases[] = {
      {"direct", "", 8192, 8192},
      {"aes-128-gcm", ss("aes-128-gcm", "pw", tcp), 16399, 16383},
      {"aes-256-gcm over obfuscation", ss("aes-256-gcm", "pw", obfs), 16399, 16383},
      {"2022-blake3-aes-128-gcm", ss("2022-blake3-aes-128-gcm", key16, tcp), 65551, 65535},
      {"2022-blake3-aes-256-gcm over ShadowTLS", ss("2022-blake3-aes-256-gcm", key32, shadow_tls),
       65551, 65535},
      {"2022-blake3-chacha20-poly1305", ss("2022-blake3-chacha20-poly1305", key32, tcp), 65551,
       65535},
      {"socks5", R"({"stream":{"type":"socks5","relay":)" + tcp + "}}", 16384, 16384},
  };
  constexpr std::size_t kEach = 300 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockSizes sizes;
    if (!c.settings.empty()) {
      auto conf = OutboundConf::from_settings_json(c.settings);
      ASSERT_TRUE(conf) << conf.error();
      sizes = block_sizes_of(conf->kind);
      EXPECT_EQ(sizes.download, c.down);
      EXPECT_EQ(sizes.upload, c.up);
    }
    TunnelRig rig(!c.settings.empty(), sizes);
    EXPECT_EQ(rig.remote->read_block_size(), c.settings.empty() ? 16384 : c.down);
    std::string at_origin, at_client;
    ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
      co_await (write_and_close(rig.client_app, std::string(kEach, 'u')) &&
                write_and_close(rig.origin, std::string(kEach, 'd')) &&
                [&]() -> asio::awaitable<void> { at_origin = co_await read_to_end(rig.origin); }() &&
                [&]() -> asio::awaitable<void> { at_client = co_await read_to_end(rig.client_app); }());
    }()));
    EXPECT_EQ(at_origin.size(), kEach);
    EXPECT_EQ(at_client.size(), kEach);
    auto writes = rig.trace->get();
    std::lock_guard lock(rig.trace->m);
    ASSERT_FALSE(rig.trace->reads.empty());
    EXPECT_EQ(*std::max_element(rig.trace->reads.begin(), rig.trace->reads.end()), c.down);
    ASSERT_GT(writes.size(), 1u);
    if (!c.settings.empty()) {
      // A proxied remote first gets the opening bytes, read into 16384 bytes.
      EXPECT_EQ(writes.front(), 16384);
      writes.erase(writes.begin());
    }
    EXPECT_EQ(*std::max_element(writes.begin(), writes.end()), static_cast<long>(c.up));
  }
}

TEST(TrafficCounters, ProxiedStreamsCountBothWaysDirectOnesNothing) {
  for (bool proxied : {true, false}) {
    asio::io_context io;
    auto counters = std::make_shared<TrafficCounters>();
    auto [inner, far] = make_pipe_pair(io.get_executor());
    auto s = proxied ? AutoProxyStream::proxied(std::move(inner), counters, std::nullopt, {})
                     : AutoProxyStream::direct(std::move(inner));
    std::string got;
    auto body = [&]() -> asio::awaitable<void> {
      co_await write_and_close(far, std::string(1000, 'd'));
      got = co_await read_to_end(s);
      co_await asio::async_write(s, asio::buffer(std::string(200, 'u')), kTuple);
    };
    auto done = asio::co_spawn(io, body(), asio::use_future);
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_EQ(counters->received.load(), proxied ? 1000u : 0u);
    EXPECT_EQ(counters->sent.load(), proxied ? 200u : 0u);
  }
}

// The limiter on an injected clock: ratelimit 1 is 1024 cells (1 MiB) per
// second after a burst of 64 cells (64 KiB), in grants of 16 cells.
TEST(RateLimit, BurstThenSteadyRateOnAnInjectedClock) {
  auto limit = OutboundRateLimit::from_ratelimit(1);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->bytes_per_second, 1048576u);
  EXPECT_EQ(limit->limiter->burst(), 64u);
  auto& lim = *limit->limiter;
  const std::uint64_t t0 = 1'000'000;  // ns since the origin
  std::uint64_t at_once = 0;
  for (int i = 0; i < 10; ++i) {
    auto d = lim.acquire(16, t0);
    if (d.outcome != GcraLimiter::Decision::Outcome::allowed) {
      EXPECT_EQ(d.outcome, GcraLimiter::Decision::Outcome::wait);
      EXPECT_GT(d.retry_at_ns, t0);
      break;
    }
    at_once += 16;
  }
  EXPECT_EQ(at_once, 64u);
  // A reader that always comes back exactly when told, for 5 simulated s.
  std::uint64_t now = t0, cells = 0;
  for (int i = 0; i < 100000 && now < t0 + 5'000'000'000ull; ++i) {
    auto d = lim.acquire(16, now);
    if (d.outcome == GcraLimiter::Decision::Outcome::allowed) {
      cells += 16;
    } else {
      ASSERT_EQ(d.outcome, GcraLimiter::Decision::Outcome::wait);
      ASSERT_GT(d.retry_at_ns, now);
      now = d.retry_at_ns;
    }
  }
  // 5 s at 1024 cells/s, within one grant.
  EXPECT_NEAR(static_cast<double>(cells), 5 * 1024.0, 16.0);
}

TEST(RateLimit, GrantsBeyondTheBurstAreRefused) {
  GcraLimiter lim(1000, 3 * 1000);  // burst of 4 cells
  EXPECT_EQ(lim.acquire(5, 1).outcome, GcraLimiter::Decision::Outcome::exceeds_burst);
  EXPECT_EQ(lim.acquire(4, 1).outcome, GcraLimiter::Decision::Outcome::allowed);
}

// A read that would need a grant larger than the bucket fails with the
// limiter's text naming the capacity; a smaller read through the same
// stream still gets its data.
TEST(RateLimit, ReadNeedingMoreThanTheBucketFailsWithItsText) {
  asio::io_context io;
  OutboundRateLimit limit;
  limit.start = std::chrono::steady_clock::now();
  limit.limiter = std::make_shared<GcraLimiter>(1000, 3 * 1000);  // burst of 4 cells
  auto [inner, far] = make_pipe_pair(io.get_executor());
  auto s = AutoProxyStream::proxied(std::move(inner), std::make_shared<TrafficCounters>(), limit, {});
  boost::system::error_code big_ec, small_ec;
  std::size_t small_n = 0;
  auto body = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(far, asio::buffer(std::string(100, 'x')), kTuple);
    std::vector<char> big(64 * 1024);  // 16 cells at once
    std::tie(big_ec, std::ignore) = co_await s.async_read_some(asio::buffer(big), kTuple);
    std::vector<char> small(2048);  // 2 cells
    std::tie(small_ec, small_n) = co_await s.async_read_some(asio::buffer(small), kTuple);
  };
  auto done = asio::co_spawn(io, body(), asio::use_future);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Error e = Error::from_code(big_ec);
  EXPECT_EQ(e.kind(), ErrorKind::other);
  EXPECT_EQ(e.to_string(), "ratelimit: chunk exceeds burst (bucket capacity 4 cells)");
  EXPECT_FALSE(small_ec);
  EXPECT_EQ(small_n, 100u);
}

// Two rate-limited streams of one line read as fast as they can on real
// time: together they never beat the burst plus the line's rate, and both
// get data. Only the lower bound of the time is checked, which the limiter
// guarantees; nothing depends on how fast the machine is.
TEST(RateLimit, TwoStreamsOfOneLineShareTheRate) {
  auto limit = OutboundRateLimit::from_ratelimit(1);
  ASSERT_TRUE(limit);
  asio::io_context io;
  auto counters = std::make_shared<TrafficCounters>();
  constexpr std::size_t kEach = 192 * 1024;
  std::vector<AnyStream> origins;
  std::vector<AutoProxyStream> streams;
  for (int i = 0; i < 2; ++i) {
    auto [inner, far] = make_pipe_pair(io.get_executor());
    origins.push_back(std::move(far));
    streams.push_back(AutoProxyStream::proxied(std::move(inner), counters, limit, {}));
    EXPECT_EQ(streams.back().form(), AutoProxyStream::Form::rate_limited);
  }
  std::size_t got[2] = {0, 0};
  const auto start = std::chrono::steady_clock::now();
  auto reader = [&](int i) -> asio::awaitable<void> {
    co_await (write_and_close(origins[i], std::string(kEach, 'x')) &&
              [&]() -> asio::awaitable<void> { got[i] = (co_await read_to_end(streams[i])).size(); }());
  };
  auto done = asio::co_spawn(io, reader(0) && reader(1), asio::use_future);
  for (int i = 0; i < 300 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
       ++i) {
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got[0], kEach);
  EXPECT_EQ(got[1], kEach);
  EXPECT_EQ(counters->received.load(), 2 * kEach);
  // 384 KiB minus the 64 KiB burst at 1 MiB/s, less one grant of slack.
  const double floor_s = (2.0 * kEach - 64 * 1024 - 16 * 1024) / 1048576.0;
  EXPECT_GE(elapsed, floor_s);
}

}  // namespace
}  // namespace zorvik
