// Relay costs: bytes through an AnyStream over loopback TCP against the bare
// Asio socket, the same through the TLS layer (the client a relay chain
// stacks, OpenSSL under AnyStream) against a bare asio::ssl::stream, and a
// TLS client configuration built over the shared root store against one that
// parses the roots for each connection.
#include "common/io/any_stream.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/tls/tls_layer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>

#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using zorvik::AnyStream;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPerIteration = 16u << 20;

// A loopback pair: the sink thread drains everything it receives.
struct Pair {
  asio::io_context io;
  ip::tcp::socket client{io};
  std::thread sink;
  Pair() {
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    ip::tcp::socket server(io);
    acceptor.accept(server);
    sink = std::thread([s = std::move(server)]() mutable {
      std::vector<char> buf(kChunk);
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
  }
  ~Pair() {
    boost::system::error_code ec;
    client.shutdown(ip::tcp::socket::shutdown_both, ec);
    client.close(ec);
    sink.join();
  }
};

void BM_RawSocketWrite(benchmark::State& state) {
  Pair p;
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    for (std::size_t n = 0; n < kPerIteration; n += kChunk) asio::write(p.client, asio::buffer(chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_RawSocketWrite)->UseRealTime();

void BM_AnyStreamWrite(benchmark::State& state) {
  Pair p;
  AnyStream s(std::move(p.client));
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    for (std::size_t n = 0; n < kPerIteration; n += kChunk) {
      std::size_t done = 0;
      while (done < kChunk) {
        boost::system::error_code ec;
        std::size_t w = 0;
        s.async_write_some(asio::buffer(chunk.data() + done, kChunk - done),
                           [&](boost::system::error_code e, std::size_t k) { ec = e; w = k; });
        p.io.restart();
        p.io.run();
        if (ec) return state.SkipWithError("write failed");
        done += w;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  s.close();
  p.client = ip::tcp::socket(p.io);
}
BENCHMARK(BM_AnyStreamWrite)->UseRealTime();

// A throw-away self-signed certificate for "bench.test", made in memory so the
// program carries no key material.
struct BenchIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string cert_pem;

  BenchIdentity() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    cert.reset(X509_new(), X509_free);
    if (!key || !cert) return;
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:bench.test"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (e != nullptr) X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
      cert.reset();
      return;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    cert_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
};

// A loopback TLS 1.3 connection whose server thread either drains what it
// receives or, given a record size, sends without end in records of at most
// that many bytes (servers such as v2ray send 2 KiB records; many send 1-4 KiB
// early on). The client side is built by the caller.
struct TlsPair {
  asio::io_context io;
  ip::tcp::socket client{io};
  std::thread server_thread;
  std::shared_ptr<const zorvik::tls::TrustSettings> previous_trust;

  explicit TlsPair(const BenchIdentity& id, long send_record = 0) {
    auto trust = std::make_shared<zorvik::tls::TrustSettings>();
    trust->roots = *zorvik::tls::RootStore::from_pem(id.cert_pem);
    previous_trust = zorvik::tls::replace_trust(std::move(trust));
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    ip::tcp::socket server(io);
    acceptor.accept(server);
    server_thread = std::thread([s = std::move(server), &id, send_record]() mutable {
      asio::ssl::context ctx(asio::ssl::context::tls_server);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
      SSL_CTX_use_certificate(ctx.native_handle(), id.cert.get());
      SSL_CTX_use_PrivateKey(ctx.native_handle(), id.key.get());
      if (send_record > 0) SSL_CTX_set_max_send_fragment(ctx.native_handle(), send_record);
      asio::ssl::stream<ip::tcp::socket> tls(std::move(s), ctx);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      std::vector<char> buf(kChunk, 'y');
      if (send_record > 0) {
        while (!ec) asio::write(tls, asio::buffer(buf), ec);
      } else {
        while (!ec) tls.read_some(asio::buffer(buf), ec);
      }
    });
  }
  ~TlsPair() {
    boost::system::error_code ec;
    client.shutdown(ip::tcp::socket::shutdown_both, ec);
    client.close(ec);
    server_thread.join();
    zorvik::tls::replace_trust(std::move(previous_trust));
  }
};

// Writes kPerIteration bytes per iteration through `s`, one async write at a
// time driven by `io`, as a relay's copy loop does.
template <class Stream>
bool write_through(asio::io_context& io, Stream& s, const std::vector<char>& chunk) {
  for (std::size_t n = 0; n < kPerIteration; n += kChunk) {
    std::size_t done = 0;
    while (done < kChunk) {
      boost::system::error_code ec;
      std::size_t w = 0;
      s.async_write_some(asio::buffer(chunk.data() + done, kChunk - done),
                         [&](boost::system::error_code e, std::size_t k) { ec = e; w = k; });
      io.restart();
      io.run();
      if (ec) return false;
      done += w;
    }
  }
  return true;
}

// The TLS layer's client (fresh configuration, verification against the
// roots, OpenSSL under AnyStream) as a chain stacks it.
void BM_TlsLayerAnyStreamWrite(benchmark::State& state) {
  static const BenchIdentity id;
  TlsPair p(id);
  std::optional<AnyStream> stream;
  std::string failure;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    zorvik::tls::TlsLayer layer;
    layer.sni = "bench.test";
    auto r = co_await layer.wrap_stream(AnyStream(std::move(p.client)));
    if (r) stream.emplace(std::move(*r)); else failure = r.error().to_string();
  }, asio::detached);
  p.io.run();
  if (!stream) return state.SkipWithError(("TLS handshake failed: " + failure).c_str());
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    if (!write_through(p.io, *stream, chunk)) return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  stream->close();
  p.client = ip::tcp::socket(p.io);
}
BENCHMARK(BM_TlsLayerAnyStreamWrite)->UseRealTime();

// The same cipher suite through a bare asio::ssl::stream over the socket: what
// the layer's indirections cost on top of OpenSSL itself.
void BM_BareSslStreamWrite(benchmark::State& state) {
  static const BenchIdentity id;
  TlsPair p(id);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_NONE, nullptr);
  asio::ssl::stream<ip::tcp::socket&> tls(p.client, ctx);
  boost::system::error_code ec;
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return state.SkipWithError("TLS handshake failed");
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    if (!write_through(p.io, tls, chunk)) return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_BareSslStreamWrite)->UseRealTime();

// Reads kPerIteration bytes per iteration through `s` with a 64 KiB buffer, one async read at
// a time driven by `io`; counts the reads.
template <class Stream>
bool read_through(asio::io_context& io, Stream& s, std::vector<char>& buf, std::size_t& reads) {
  for (std::size_t got = 0; got < kPerIteration;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    io.restart();
    io.run();
    if (ec) return false;
    got += n;
    ++reads;
  }
  return true;
}

// Download through the TLS layer (which takes every record already received per read) against
// a bare asio::ssl::stream (one record per read), by record size.
void BM_TlsRead(benchmark::State& state, bool layer_stream) {
  static const BenchIdentity id;
  TlsPair p(id, state.range(0));
  std::vector<char> buf(kChunk);
  std::size_t reads = 0;
  if (layer_stream) {
    std::optional<AnyStream> stream;
    std::string failure;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      zorvik::tls::TlsLayer layer;
      layer.sni = "bench.test";
      auto r = co_await layer.wrap_stream(AnyStream(std::move(p.client)));
      if (r) stream.emplace(std::move(*r)); else failure = r.error().to_string();
    }, asio::detached);
    p.io.run();
    if (!stream) return state.SkipWithError(("TLS handshake failed: " + failure).c_str());
    for (auto _ : state) {
      if (!read_through(p.io, *stream, buf, reads)) return state.SkipWithError("read failed");
    }
    stream->close();
    p.client = ip::tcp::socket(p.io);
  } else {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_NONE, nullptr);
    asio::ssl::stream<ip::tcp::socket&> tls(p.client, ctx);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return state.SkipWithError("TLS handshake failed");
    for (auto _ : state) {
      if (!read_through(p.io, tls, buf, reads)) return state.SkipWithError("read failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  const double bytes = static_cast<double>(state.iterations() * kPerIteration);
  state.counters["reads_per_MiB"] = static_cast<double>(reads) * (1 << 20) / bytes;
}
BENCHMARK_CAPTURE(BM_TlsRead, layer, true)->Arg(512)->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(BM_TlsRead, bare_ssl_stream, false)->Arg(512)->Arg(16384)->UseRealTime();

void BM_TlsConfigSharedRoots(benchmark::State& state) {
  (void)zorvik::tls::RootStore::builtin();
  for (auto _ : state) {
    auto c = zorvik::tls::build_client_config({{'h', '2'}}, false);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_TlsConfigSharedRoots);

void BM_TlsConfigParseRootsPerConnection(benchmark::State& state) {
  for (auto _ : state) {
    zorvik::tls::TrustSettings trust;
    trust.roots = *zorvik::tls::RootStore::from_pem(zorvik::tls::builtin_root_bundle());
    auto c = zorvik::tls::build_client_config({{'h', '2'}}, false, trust);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_TlsConfigParseRootsPerConnection);

}  // namespace

BENCHMARK_MAIN();
