// TLS 1.3 client figures: sealing and opening one full 16 KiB record (compare
// with `openssl speed -evp aes-128-gcm` at 16384 bytes), and a bulk download
// from `openssl s_server -WWW` on 127.0.0.1 through the AnyStream adapter
// (compare with `openssl s_client` fetching the same file).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "relay/tls13/record.hpp"
#include "relay/tls13/tls_stream.hpp"

namespace zorvik::tls13 {
namespace {

// Sealer and opener share the same keys but are separate objects. TLS 1.3 derives each nonce from
// a record sequence number, so every sealed record must be opened once and in order for the two to
// stay in step.
void BM_RecordSealOpen16K(benchmark::State& state) {
  auto suite = *find_cipher_suite(static_cast<std::uint16_t>(state.range(0)));
  TrafficKeys keys{Bytes(suite.key_len, 7), Bytes(12, 9)};
  auto sealer = *RecordProtection::create(suite, keys);
  auto opener = *RecordProtection::create(suite, keys);
  Bytes content(kMaxPlaintext, 0x5a);
  Bytes out;
  for (auto _ : state) {
    // Drops the previous record but keeps the allocation for the next one.
    out.clear();
    (void)sealer.seal(out, ContentType::application_data, content);
    // The opener takes the record body without its header, so the type and the legacy version
    // 0x0303 are supplied again here. Copying the body is part of the measured time.
    RawRecord r{ContentType::application_data, 0x0303,
                Bytes(out.begin() + kRecordHeaderSize, out.end())};
    auto opened = opener.open(r);
    benchmark::DoNotOptimize(opened);
  }
  // Each record counts once, although its bytes are both sealed and opened.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxPlaintext));
}
BENCHMARK(BM_RecordSealOpen16K)->Arg(TLS_AES_128_GCM_SHA256)->Arg(TLS_CHACHA20_POLY1305_SHA256);

// One s_server -WWW serving a 64 MiB file from a temporary folder.
struct WwwServer {
  std::string dir = "/tmp/zorvik-tls13-bench";
  pid_t pid = -1;
  int port = 0;
  static constexpr std::size_t kFileSize = 64u << 20;
  WwwServer() {
    // The steps are chained with &&, so the file is written only after the key and certificate
    // were made.
    std::system(("mkdir -p " + dir + " && cd " + dir +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                 "-days 2 -subj /CN=localhost -keyout k.pem -out c.pem >/dev/null 2>&1"
                 " && head -c " + std::to_string(kFileSize) + " /dev/zero > big")
                    .c_str());
    // Port 0 lets the system choose a free port. The acceptor must be closed before the child
    // starts, or s_server could not bind to it.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
    a.close();
    pid = fork();
    if (pid == 0) {
      // s_server -WWW serves paths relative to its working directory, and the certificate and key
      // are also named relatively.
      if (chdir(dir.c_str()) != 0) _exit(1);
      std::freopen("/dev/null", "w", stdout);
      execlp("openssl", "openssl", "s_server", "-tls1_3", "-WWW", "-quiet", "-accept",
             ("127.0.0.1:" + std::to_string(port)).c_str(), "-cert", "c.pem", "-key", "k.pem",
             nullptr);
      // Reached only if exec fails; _exit keeps the child from running the exit handlers and
      // flushing the stdio buffers copied from the parent.
      _exit(127);
    }
    // Gives the child half a second to start listening; the port is not probed.
    usleep(500'000);
  }
  ~WwwServer() {
    // The check matters when fork failed: kill with pid -1 would signal every process this user
    // may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_DownloadFromOpensslServer(benchmark::State& state) {
  namespace asio = boost::asio;
  // Static, so repeated calls of this function share one server and its setup stays outside the
  // timed loop.
  static WwwServer server;
  auto config = std::make_shared<ClientConfig>();
  // The setup makes a self-signed certificate, so the policy accepts whatever chain the local
  // server presents.
  config->certificate_policy = [](const CertificateChain&, std::string_view) {
    return Result<void>{};
  };
  config->cipher_suites = {TLS_AES_128_GCM_SHA256};
  std::size_t total = 0;
  for (auto _ : state) {
    // A new context and connection per iteration, so the time includes the TCP connect and the TLS
    // handshake as well as the download.
    asio::io_context ioc;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket s(ioc);
      auto [ec] = co_await s.async_connect(
          {asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.port)},
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      TlsConnector connector(config);
      auto stream = co_await connector.connect("localhost", AnyStream(std::move(s)));
      if (!stream) co_return;
      // With HTTP/1.0 the server closes the connection after the file, and that ends the read loop
      // below.
      std::string req = "GET /big HTTP/1.0\r\n\r\n";
      co_await asio::async_write(*stream, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        auto [rec, n] = co_await stream->async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
        // Added before the error check, because the last read may return bytes together with the
        // end of stream. The HTTP response header is counted too.
        total += n;
        if (rec) break;
      }
    }, asio::detached);
    // Returns as soon as the coroutine is done; 60 seconds is only the upper bound for a stalled
    // transfer.
    ioc.run_for(std::chrono::seconds(60));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_DownloadFromOpensslServer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zorvik::tls13

BENCHMARK_MAIN();
