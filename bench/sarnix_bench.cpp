// The pooled Sarnix path against a small in-process frame server on 127.0.0.1:
//   BM_PooledSubStreamOpen   one sub-stream of a warm pooled session (acquire, SYN, drop)
//   BM_TcpTlsConnect         what it saves: a fresh TCP connect and TLS handshake
//   BM_IdleSubStreamMemory   heap bytes held per open, idle sub-stream (counter bytes_per_stream)
//   BM_SubStreamDownload     received bytes per second over N sub-streams of one session, the
//                            session on one thread and the readers on another (as a pooled
//                            session serves connections of other workers), reads of the given
//                            size; frames of the given size from a server that only honours
//                            the windows
// Run on a release build: build/release/bench/sarnix_bench
#include "relay/sarnix/connection.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/tls/tls_layer.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace zorvik;
// Completions give a tuple that starts with the error code instead of throwing, so a closed peer
// ends a coroutine through a plain co_return or break.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Precondition: the target holds an IP address, as those built in these benchmarks do. The result
// is dereferenced without a check, so a domain name must not get here.
class LiteralResolver : public sys::RemoteResolver {
 public:
  awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    co_return *target.as_socket();
  }
};

// Takes the 59-byte handshake (no hops, no padding), then answers every SYN with an ACK.
awaitable<void> serve_frames(tcp::socket s) {
  std::array<std::uint8_t, 59> hs{};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(hs), kTuple); ec) co_return;
  for (;;) {
    std::array<std::uint8_t, 12> h{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), kTuple); ec) co_return;
    // The length is big-endian in bytes 8 to 11: 0, 0, 1, 0 gives 256. Bytes 4 to 7 hold the
    // stream id in the same order.
    const std::uint32_t len = (std::uint32_t{h[8]} << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
    // A type 0 frame is followed by `len` body bytes, which must be consumed or the next header
    // would be read from the middle of them. In a type 1 frame the length is a number with no body
    // behind it.
    if (h[1] == 0 && len > 0) {
      std::vector<std::uint8_t> body(len);
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(body), kTuple); ec) co_return;
    }
    // Flag 1 is SYN. The reply is a type 1 frame with flag 2 (ACK), the same stream id and a
    // length of 0. No state is kept per stream, which matters to the memory benchmark.
    if (h[1] == 1 && (h[3] & 1)) {
      std::array<std::uint8_t, 12> ack = {0x73, 1, 0, 2, h[4], h[5], h[6], h[7], 0, 0, 0, 0};
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(ack), kTuple); ec) co_return;
    }
  }
}

// Drives `io` on the calling thread until `op` has finished, so other coroutines on the same
// context, such as the server's, advance during the call too. The optional spares T a default
// constructor.
template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); },
                 asio::detached);
  // A context that ran out of work stays stopped, and run_one would then return 0 at once without
  // running the new coroutine, leaving the loop below spinning.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// A layer over raw TCP to 127.0.0.1:`port`: no hops, no padding, no stream limit per session.
sarnix::SarnixLayer bench_layer(std::uint16_t port) {
  // Without hops and padding the handshake has the fixed 59 bytes that the servers here read. The
  // limit of 2^40 streams keeps every acquisition on one session, even the 10001 of the memory
  // benchmark.
  SarnixSpec spec;
  spec.inner = SarnixInner{TcpTarget{Address(asio::ip::make_address("127.0.0.1"), port)}};
  spec.padding_min = 0;
  spec.padding_max = 0;
  spec.max_streams_per_connection = std::size_t{1} << 40;
  return std::move(*sarnix::SarnixLayer::from_spec(spec));
}

// Client and frame server share one io_context and one thread, so both move only while run() or a
// poll drives `io`. `io` is declared first because the acceptor is built on it and must be
// destroyed before it.
struct FrameFixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  AsyncMutex mutex;
  std::shared_ptr<sarnix::SarnixPoolState> state;
  std::optional<sarnix::SarnixLayer> layer;

  FrameFixture() {
    // The coroutine keeps `this`, so a fixture has to stay where it was built. Each connection
    // gets its own coroutine, and accepting goes on meanwhile.
    asio::co_spawn(io, [this]() -> awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(io, serve_frames(std::move(s)), asio::detached);
      }
    }, asio::detached);
    layer.emplace(bench_layer(acceptor.local_endpoint().port()));
  }
  // The same mutex and state go into every call: the first one dials and leaves the session in
  // `state`, and later ones open a sub-stream on it.
  Result<sarnix::SarnixStream> acquire() { return run(io, layer->acquire(mutex, state, dialer)); }
};

void BM_PooledSubStreamOpen(benchmark::State& bs) {
  FrameFixture f;
  // Dials the session before timing starts. The stream itself is dropped at once; the session
  // stays reachable through `state`.
  if (!f.acquire()) bs.SkipWithError("no session");
  for (auto _ : bs) {
    auto s = f.acquire();
    if (!s) bs.SkipWithError("acquire failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PooledSubStreamOpen)->Unit(benchmark::kMicrosecond);

void BM_TcpTlsConnect(benchmark::State& bs) {
  const auto dir = std::filesystem::temp_directory_path() / ("sarnix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // A self-signed certificate can act as server certificate and trust root together: CA:TRUE
  // allows the second role, and the alternative name matches the "localhost" given to the TlsLayer
  // below.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -addext basicConstraints=critical,CA:TRUE "
                          "-keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    bs.SkipWithError("openssl req failed");
    return;
  }
  {
    // Must come before the first handshake, as the client checks the server against these roots.
    // The settings are not passed to the layer but replaced globally, and nothing here puts the
    // old ones back.
    std::ifstream in(cert);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto t = std::make_shared<tls::TrustSettings>();
    if (auto roots = tls::RootStore::from_pem(pem)) t->roots = *roots;
    tls::replace_trust(std::move(t));
  }
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert);
  ctx.use_private_key_file(key, asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, [&ctx, s = std::move(s)]() mutable -> awaitable<void> {
        asio::ssl::stream<tcp::socket> tls(std::move(s), ctx);
        // After the handshake the one-byte read parks this coroutine until the client drops its
        // stream, so the server is not the side that closes first. A failed handshake shows up as
        // an error on the client side.
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
        std::array<char, 1> b{};
        (void)co_await tls.async_read_some(asio::buffer(b), kTuple);
      }, asio::detached);
    }
  }, asio::detached);
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  const TcpTarget target{Address(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port())};
  const TcpLeaf leaf{target};
  for (auto _ : bs) {
    // The lambda is called on the spot, and its closure lives until the end of this full
    // expression, which covers the whole of run(). Storing the awaitable and running it in a later
    // statement would leave its captures dangling.
    auto stream = run(io, [&]() -> awaitable<Result<AnyStream>> {
      auto l = co_await leaf::dial_context(leaf_of(leaf), dialer);
      if (!l) co_return l.error();
      tls::TlsLayer layer{"localhost", {}, false};
      co_return co_await layer.wrap_stream(std::move(*l).into_stream());
    }());
    if (!stream) {
      bs.SkipWithError(("TLS connect failed: " + stream.error().to_string()).c_str());
      // Leaves the loop instead of returning, so that the directory with the key is still removed
      // below.
      break;
    }
    benchmark::DoNotOptimize(stream);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TcpTlsConnect)->Unit(benchmark::kMicrosecond);

void BM_IdleSubStreamMemory(benchmark::State& bs) {
  constexpr int kStreams = 10000;
  for (auto _ : bs) {
    FrameFixture f;
    std::vector<sarnix::SarnixStream> held;
    // Reserving up front keeps the vector's growth out of the difference measured below. The
    // SarnixStream objects lie in this block too, so their own size is not part of the figure,
    // just what they hold elsewhere on the heap.
    held.reserve(kStreams + 1);
    // The first acquisition dials; doing it before the first reading keeps the session's own
    // buffers out of the per-stream figure.
    held.push_back(std::move(*f.acquire()));
    // uordblks is glibc's count of allocated bytes in use for the whole process, server included;
    // serve_frames stores nothing per stream, so growth comes from the client side.
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kStreams; ++i) held.push_back(std::move(*f.acquire()));
    // Let the session take every SYN: what stays is what an idle stream holds.
    for (int i = 0; i < 100; ++i) f.io.poll();
    const auto after = mallinfo2().uordblks;
    // For example, growth of 5,000,000 bytes over the 10000 streams reports 500 per stream.
    bs.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / static_cast<double>(kStreams);
  }
}
// One round already averages over 10000 streams, and a further round would overwrite the counter
// rather than add to it.
BENCHMARK(BM_IdleSubStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Streams data to every stream the client opens, in frames of `frame` body bytes, as long as
// the stream's window allows; stops a stream at its FIN or RST.
struct DownloadServer {
  // Held by both the map and the stream's send() coroutine, so serve() can erase the entry while
  // the sender is still using it. `open` tells that sender to finish, and `credit` is how many
  // body bytes the client will still take.
  struct Stream {
    std::uint64_t credit = sarnix::INITIAL_STREAM_WINDOW;
    bool open = true;
  };
  tcp::socket socket;
  std::size_t frame;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams;
  asio::steady_timer wake;  // cancelled when credit arrives or the socket is free
  bool writing = false;     // one frame at a time on the socket
  std::vector<std::uint8_t> body;

  DownloadServer(tcp::socket s, std::size_t frame_size)
      : socket(std::move(s)), frame(frame_size), wake(socket.get_executor()), body(frame_size, 0x5a) {
    // The timer never fires by itself: a wait ends through cancel(), which wakes every waiter so
    // that each rechecks its own condition. A cancel with nobody waiting is not remembered, but
    // none is missed, since senders check and start waiting without suspending in between, on one
    // thread.
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  // Writes the layout that serve() parses, with every number big-endian: id 258 becomes the bytes
  // 0, 0, 1, 2.
  static std::array<std::uint8_t, 12> head(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                           std::uint32_t len) {
    return {0x73, type, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
            static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  }

  // One sender runs per stream. Holding `self` by shared_ptr keeps the socket, timer and body
  // alive after serve() has returned.
  static awaitable<void> send(std::shared_ptr<DownloadServer> self, std::uint32_t id,
                              std::shared_ptr<Stream> st) {
    std::uint16_t flags = 2;  // ACK on the first frame
    while (st->open) {
      // Two overlapping async_write calls on one socket could mix their bytes, so `writing` admits
      // one frame at a time across all streams. After a wake-up the loop starts again, because
      // another sender may have taken the socket first.
      if (st->credit == 0 || self->writing) {
        (void)co_await self->wake.async_wait(kTuple);
        continue;
      }
      self->writing = true;
      // With a frame size of 8192 and 3000 bytes of credit, n is 3000. It cannot be 0, as the
      // check above has ruled out empty credit.
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(self->frame, st->credit));
      const auto h = head(0, flags, id, n);
      flags = 0;
      // Header and body go out in one gathered write. Both arrays live in the coroutine frame, so
      // they stay valid until the write completes; `body` is shared by all senders and never
      // modified.
      std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(self->body.data(), n)};
      auto [ec, w] = co_await asio::async_write(self->socket, out, kTuple);
      // Cleared before the cancel, so that woken senders find the socket free.
      self->writing = false;
      self->wake.cancel();
      if (ec) co_return;
      // serve() may have added credit during the write, so n is subtracted from the current value,
      // not from one saved earlier. This sender alone lowers it, so it cannot drop below zero.
      st->credit -= n;
    }
  }

  // The reading half: takes the handshake, then turns incoming frames into changes of the stream
  // table and wakes the senders. It shares one thread with them, so the table and credits need no
  // lock.
  static awaitable<void> serve(std::shared_ptr<DownloadServer> self) {
    std::array<std::uint8_t, 59> hs{};
    if (auto [ec, n] = co_await asio::async_read(self->socket, asio::buffer(hs), kTuple); ec) co_return;
    std::vector<std::uint8_t> sink;
    for (;;) {
      std::array<std::uint8_t, 12> h{};
      if (auto [ec, n] = co_await asio::async_read(self->socket, asio::buffer(h), kTuple); ec) break;
      const std::uint16_t flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
      const std::uint32_t id = (std::uint32_t{h[4]} << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
      const std::uint32_t len = (std::uint32_t{h[8]} << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
      if (h[1] == 0 && len > 0) {
        sink.resize(len);
        if (auto [ec, n] = co_await asio::async_read(self->socket, asio::buffer(sink), kTuple); ec) break;
      }
      if (h[1] > 1) continue;
      // A SYN opens the stream with the initial window. If the SYN is a type 1 frame, its length
      // is added below as well, so a length of 1000 gives the initial window plus 1000.
      if (flags & 1) {
        auto st = std::make_shared<Stream>();
        self->streams[id] = st;
        asio::co_spawn(self->socket.get_executor(), send(self, id, st), asio::detached);
      }
      auto it = self->streams.find(id);
      // Frames can still arrive for a stream that has been erased; they are ignored.
      if (it == self->streams.end()) continue;
      if (h[1] == 1) it->second->credit += len;
      // 4 and 8 are the FIN and RST flags. `open` is cleared before the erase because the sender
      // keeps its own pointer and would otherwise go on sending.
      if (flags & (4 | 8)) {
        it->second->open = false;
        self->streams.erase(it);
      }
      // Needed after closing as well as after new credit: a sender parked with no credit has to
      // wake up to see that `open` is false.
      self->wake.cancel();
    }
    // Once reading has ended no more credit can come. Without this, parked senders would wait
    // forever on a timer that never fires, each keeping the server alive.
    for (auto& [id, st] : self->streams) st->open = false;
    self->wake.cancel();
  }
};

void BM_SubStreamDownload(benchmark::State& bs) {
  const auto frame = static_cast<std::size_t>(bs.range(0));
  const auto streams = static_cast<std::size_t>(bs.range(1));
  const auto read_size = static_cast<std::size_t>(bs.range(2));
  // 32u << 20 is 33,554,432 bytes (32 MiB), so a round with 8 streams moves at least 256 MiB.
  constexpr std::size_t kPerStream = 32u << 20;
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server_io, [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      auto server = std::make_shared<DownloadServer>(std::move(s), frame);
      asio::co_spawn(server_io, DownloadServer::serve(server), asio::detached);
    }
  }, asio::detached);
  auto server_work = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });

  // The session's loop on a thread of its own; the readers run on this one.
  asio::io_context session_io(1);
  // The context has no work yet, and without the guard run() could return before the first
  // coroutine is spawned.
  auto session_work = asio::make_work_guard(session_io);
  std::thread session_thread([&] { session_io.run(); });
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  auto layer = bench_layer(acceptor.local_endpoint().port());
  AsyncMutex mutex;
  std::shared_ptr<sarnix::SarnixPoolState> state;
  {
    // The first acquisition dials, so it runs on the session's loop.
    std::promise<bool> made;
    asio::co_spawn(session_io, [&]() -> awaitable<void> {
      made.set_value(static_cast<bool>(co_await layer.acquire(mutex, state, dialer)));
    }, asio::detached);
    // Blocks until the session thread has answered, so the coroutine's references to `made` and
    // the pool stay valid and no reader starts before the session exists.
    if (!made.get_future().get()) bs.SkipWithError("no session");
  }
  asio::io_context reader_io(1);
  // Plain integers suffice, as the reader coroutines that change them all run on this thread.
  std::size_t total = 0, short_streams = 0;
  for (auto _ : bs) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < streams; ++i) {
      asio::co_spawn(reader_io, [&]() -> awaitable<void> {
        auto sub = co_await layer.acquire(mutex, state, dialer);
        if (!sub) co_return;
        AnyStream s = std::move(*sub).into_any_stream();
        std::vector<std::uint8_t> buf(read_size);
        std::size_t got = 0;
        // The last read may go past the target, and those bytes count in `total` too. An error
        // before the target leaves `got` short, which is noted below and fails the benchmark after
        // the loop.
        while (got < kPerStream) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (ec) break;
          got += n;
        }
        total += got;
        if (got < kPerStream) short_streams++;
        ++done;
      }, asio::detached);
    }
    // The previous round may have left the context stopped for lack of work, and run_one would
    // then return without running anything.
    reader_io.restart();
    while (done < streams) reader_io.run_one();
  }
  bs.SetBytesProcessed(static_cast<std::int64_t>(total));
  if (short_streams != 0) bs.SkipWithError("a stream ended before all its bytes came");
  // The pool lets go of its session while that session's loop still runs. Each context is then
  // stopped explicitly, as a pending accept or read would keep run() going even without the guard,
  // and both threads are joined before the locals they use are destroyed.
  state.reset();
  session_work.reset();
  session_io.stop();
  session_thread.join();
  server_work.reset();
  server_io.stop();
  server_thread.join();
}
// With 262144-byte frames and 65536-byte reads, a full frame takes at least four reads. Wall-clock
// time is used because much of the work happens on the server and session threads, which this
// thread's CPU time would leave out.
BENCHMARK(BM_SubStreamDownload)
    ->ArgNames({"frame", "streams", "read"})
    ->Args({8192, 1, 16384})
    ->Args({8192, 1, 65536})
    ->Args({32768, 1, 65536})
    ->Args({262144, 1, 65536})
    ->Args({8192, 8, 16384})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
