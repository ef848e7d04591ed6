// VLESS over TLS throughput to Debian's v2ray (VLESS inbound over TLS, freedom outbound) and on
// to an in-process TCP server on 127.0.0.1, both ways; and, on the same path in the same run,
// v2ray itself as the client (a second v2ray process: a dokodemo-door inbound the benchmark
// connects to in plain TCP, a VLESS-over-TLS outbound to the first).
//
// The target server reads one byte: 'U' means it reads kBytes and answers with the count
// (8 bytes); 'D' means it sends kBytes and closes.
#include <benchmark/benchmark.h>

#include "common/io/any_stream.hpp"
#include "outbound/vless/vless.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using zorvik::AnyStream;

// kBytes must be a multiple of kChunk: 64 MiB is exactly 1024 chunks of 64 KiB. The sending loops
// write whole chunks, so a remainder would overshoot and fail the exact comparisons in run_once.
constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;
// Both v2ray configurations and connect_ours use this one value. It must parse as a UUID, as
// connect_ours dereferences the result of the parse directly.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The acceptor closes on return, which frees the port for the v2ray process that is to listen on
// it.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Tries up to 500 times with 20 ms between, so about ten seconds when connections are refused at
// once. Each try uses a new socket, and a successful probe is closed on return.
bool wait_port(std::uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 500; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A v2ray process, killed (with its group) when the value goes.
class V2ray {
 public:
  explicit V2ray(const std::string& config) {
    // The child leads a process group of its own, so the destructor can also reach processes it
    // starts. If v2ray can't be run, the child exits with 127, and Setup notices only because the
    // port never opens.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The standard streams go to /dev/null, which keeps v2ray's output out of the benchmark's
      // report.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("v2ray", "v2ray", "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~V2ray() {
    // The check matters because a failed fork leaves -1, and kill(-1) would signal every process
    // this user may signal. The second kill covers a child that has not yet made its group.
    // waitpid then reaps it, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would kill and wait for the same process a second time.
  V2ray(const V2ray&) = delete;
  V2ray& operator=(const V2ray&) = delete;

 private:
  pid_t pid_ = -1;
};

// The target server, the v2ray server and the v2ray client, for the whole run.
class Setup {
 public:
  // The order matters: the certificate comes before the server that loads it, and server_port is
  // chosen before the client configuration that names it. ready is set last, when both processes
  // accept connections.
  Setup() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/zorvik-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" + dir_ +
        "/key.pem' -out '" + dir_ + "/cert.pem' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // The accept loop is queued first so that io_ has work when the thread calls run, which would
    // otherwise return at once.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });

    server_port = free_port();
    server_ = std::make_unique<V2ray>(write("server.json", R"({"log":{"loglevel":"warning"},
      "inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(server_port) + R"(,
        "protocol":"vless","settings":{"clients":[{"id":")" + kUuid + R"("}],"decryption":"none"},
        "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[
          {"certificateFile":")" + dir_ + R"(/cert.pem","keyFile":")" + dir_ + R"(/key.pem"}]}}}],
      "outbounds":[{"protocol":"freedom"}]})"));
    client_port = free_port();
    client_ = std::make_unique<V2ray>(write("client.json", R"({"log":{"loglevel":"warning"},
      "inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(client_port) + R"(,
        "protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
        std::to_string(target_port()) + R"(,"network":"tcp"}}],
      "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
        std::to_string(server_port) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"tls",
          "tlsSettings":{"serverName":"localhost","allowInsecure":true}}}]})"));
    // The client's port is not tried when the server's never opened.
    ready = wait_port(server_port) && wait_port(client_port);
  }
  // Both v2ray processes go first, while the target still runs, and their files are removed only
  // when nothing uses them. The error code keeps remove_all from throwing out of the destructor.
  ~Setup() {
    client_.reset();
    server_.reset();
    io_.stop();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Valid from the start of the constructor's body, because acceptor_ is bound by its member
  // initialiser.
  std::uint16_t target_port() const { return acceptor_.local_endpoint().port(); }

  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
  bool ready = false;

 private:
  // The temporary stream closes before the path is returned, so v2ray finds the whole file.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Each connection gets its own coroutine, all on the one thread that runs io_. An accept error
  // ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  // The socket is taken by value, so the coroutine owns it and closes it on whichever path it
  // ends.
  static asio::awaitable<void> serve(tcp::socket s) {
    char mode = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), as_tuple(use_awaitable));
    if (ec) co_return;
    std::vector<std::uint8_t> buf(kChunk, 0x5a);
    std::uint64_t total = 0;
    if (mode == 'U') {
      while (total < kBytes) {
        auto [rec, got] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        // Added before the error is looked at, so bytes that arrive with an error still count.
        total += got;
        if (rec) break;
      }
      // The count is sent even when the upload stopped short, and run_once then sees that it is
      // not kBytes. It goes in host byte order, which works because both ends are in this process.
      co_await asio::async_write(s, asio::buffer(&total, sizeof total), as_tuple(use_awaitable));
    } else {
      // Any mode byte other than 'U' is taken as a download.
      for (; total < kBytes; total += kChunk) {
        auto [wec, put] = co_await asio::async_write(s, asio::buffer(buf), as_tuple(use_awaitable));
        if (wec) co_return;
      }
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_send, ignored);
      // Waits for the other side to close or send, so the socket is not closed while the last
      // bytes may still be under way.
      co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    }
  }

  std::string dir_;
  asio::io_context io_;
  // Must be declared after io_, since members are initialised in order of declaration.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::thread thread_;
  std::unique_ptr<V2ray> server_;
  std::unique_ptr<V2ray> client_;
};

// Built on the first call and destroyed at program exit, so all the benchmarks share one pair of
// v2ray processes.
Setup& setup() {
  static Setup s;
  return s;
}

// The ssl::stream as a bare StreamInterface: each read completes with the one TLS record
// SSL_read gives, as AnyStream's own wrapping did before it took the records already received.
// For comparison only.
class OneRecordPerRead final : public zorvik::StreamInterface {
 public:
  explicit OneRecordPerRead(asio::ssl::stream<AnyStream>&& s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  void async_read_some(const zorvik::MutableBufferArray& b, zorvik::IoHandler h) override {
    s_.async_read_some(b, zorvik::detail::ContinuationHandler<zorvik::IoHandler>{std::move(h)});
  }
  void async_write_some(const zorvik::ConstBufferArray& b, zorvik::IoHandler h) override {
    s_.async_write_some(b, zorvik::detail::ContinuationHandler<zorvik::IoHandler>{std::move(h)});
  }
  void async_shutdown(zorvik::ShutdownHandler h) override {
    // Reports success without sending a TLS close_notify. The handler is posted so that it doesn't
    // run inside this call.
    asio::post(s_.get_executor(), asio::append(std::move(h), boost::system::error_code()));
  }
  void close() noexcept override { s_.next_layer().close(); }

 private:
  asio::ssl::stream<AnyStream> s_;
};

// CPU time of the calling thread (the whole client: one io_context on this thread).
double thread_cpu_seconds() {
  timespec ts{};
  // The target server's thread is in this process too, but this clock leaves it out.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Set by BM_VlessTls before a run and read by connect_ours. A plain bool is enough, as both run on
// the same thread.
bool g_one_record_per_read = false;
std::size_t g_reads = 0;  // read completions of downloads

// Our client: TLS over TCP, VLESS over that.
asio::awaitable<AnyStream> connect_ours() {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), setup().server_port), use_awaitable);
  // Lets the single mode byte leave at once and not wait for more data to fill a segment.
  sock.set_option(tcp::no_delay(true));
  // May go out of scope while the stream lives on, because OpenSSL's SSL object holds its own
  // reference to the context.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<AnyStream> tls(AnyStream(std::move(sock)), ctx);
  // Must come before the handshake, as the name travels in the ClientHello.
  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
  co_await tls.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  auto id = zorvik::vless::parse_uuid(kUuid);
  const zorvik::Address target(asio::ip::make_address_v4("127.0.0.1"), setup().target_port());
  AnyStream tls_stream = g_one_record_per_read
                            ? AnyStream::make_impl<OneRecordPerRead>(std::move(tls))
                            : AnyStream(std::move(tls));
  auto s = zorvik::vless::VlessProxyStream::create(std::move(tls_stream), *id, target,
                                                   zorvik::SocketAddr(), true);
  co_return std::move(*s);
}

// v2ray as the client: plain TCP to its dokodemo-door inbound.
asio::awaitable<AnyStream> connect_v2ray() {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  // No target address is sent on this path, because client.json already fixes it to the target
  // server.
  co_await sock.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), setup().client_port), use_awaitable);
  sock.set_option(tcp::no_delay(true));
  co_return AnyStream(std::move(sock));
}

// Seconds for one transfer of kBytes (negative on a failure).
asio::awaitable<double> run_once(bool ours, bool upload) {
  // (co_await inside ?: is miscompiled by GCC 12, hence the if.)
  AnyStream s;
  if (ours) {
    s = co_await connect_ours();
  } else {
    s = co_await connect_v2ray();
  }
  std::vector<std::uint8_t> buf(kChunk, 0xa5);
  // The clock starts after the connection is made, so for our client the TCP and TLS handshakes
  // are not timed.
  const auto start = std::chrono::steady_clock::now();
  const char mode = upload ? 'U' : 'D';
  // A failed write throws, and the exception comes out of fut.get() in BM_VlessTls.
  co_await asio::async_write(s, asio::buffer(&mode, 1), use_awaitable);
  if (upload) {
    for (std::size_t sent = 0; sent < kBytes; sent += kChunk) {
      co_await asio::async_write(s, asio::buffer(buf), use_awaitable);
    }
    // Waiting for the server's count makes the time cover delivery to the target, not just the
    // handing of bytes to local buffers.
    std::uint64_t total = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&total, sizeof total),
                                             as_tuple(use_awaitable));
    if (ec || total != kBytes) co_return -1;
  } else {
    std::size_t got = 0;
    while (got < kBytes) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      // Counted before the error check, since the last bytes may come together with the end of the
      // stream.
      got += n;
      ++g_reads;
      if (ec) break;
    }
    if (got != kBytes) co_return -1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  s.close();
  co_return took.count();
}

void BM_VlessTls(benchmark::State& state, bool ours, bool upload, bool one_record = false) {
  // This first use of setup() starts the processes outside the timed loop.
  if (!setup().ready) {
    state.SkipWithError("v2ray did not start");
    return;
  }
  g_one_record_per_read = one_record;
  asio::io_context io;
  const double cpu_start = thread_cpu_seconds();
  g_reads = 0;
  for (auto _ : state) {
    auto fut = asio::co_spawn(io, run_once(ours, upload), asio::use_future);
    // The previous run left io stopped, and without restart the next run would return at once. run
    // comes back when the coroutine has ended, so fut.get() doesn't block.
    io.restart();
    io.run();
    const double seconds = fut.get();
    if (seconds < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    // Only the transfer counts as iteration time, so connecting doesn't lower the rate.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  // The client's CPU per MiB moved: what the engine itself costs, apart from v2ray's share.
  const double mib = static_cast<double>(state.iterations() * kBytes) / (1 << 20);
  // Unlike the rate, this includes connecting, as cpu_start is read before the loop. For example,
  // 0.5 s of CPU over ten transfers (640 MiB) gives 781.25.
  state.counters["client_cpu_us_per_MiB"] = (thread_cpu_seconds() - cpu_start) * 1e6 / mib;
  // Only downloads count their reads. A TLS record carries at most 16 KiB, so one record per read
  // means at least 64 reads per MiB.
  if (!upload) state.counters["reads_per_MiB"] = static_cast<double>(g_reads) / mib;
  // Reset so that the next benchmark gets the normal wrapping.
  g_one_record_per_read = false;
}

// The two flags are ours and upload. Manual time makes the library use the seconds from
// SetIterationTime, and it repeats transfers until they add up to about three seconds.
BENCHMARK_CAPTURE(BM_VlessTls, upload_ours, true, true)->UseManualTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_VlessTls, upload_v2ray_client, false, true)->UseManualTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_VlessTls, download_ours, true, false)->UseManualTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_VlessTls, download_v2ray_client, false, false)->UseManualTime()->MinTime(3);
// The third flag selects OneRecordPerRead. Set beside download_ours, it shows what taking several
// received records in one read changes.
BENCHMARK_CAPTURE(BM_VlessTls, download_ours_one_record_per_read, true, false, true)
    ->UseManualTime()
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
