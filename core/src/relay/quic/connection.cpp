/*
 * Runs a client QUIC connection on ngtcp2 with GnuTLS, and optionally HTTP/3 requests through
 * nghttp3. A Core holds the protocol state and is touched on one strand, where three coroutines
 * receive packets, watch the expiry timer and write packets. Operations change queues or stream
 * state, then ask the write pump to send; library callbacks fill the queues and wake the waiting
 * operations. The public handles hop onto the strand for each operation and share an Owner, whose
 * destruction closes the connection. Set-up goes in order: TLS session, QUIC connection, loops,
 * handshake, then HTTP/3.
 */
#include "relay/quic/connection.hpp"

#include "common/crypto/random.hpp"
#include "relay/tls/client_config.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>

namespace zorvik::quic {

namespace asio = boost::asio;
using asio::awaitable;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so a cancelled
// wait is an ordinary result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Request body bytes one stream keeps unacknowledged before send_data waits.
constexpr std::size_t kMaxUnacked = 1024 * 1024;
// Datagrams queued for sending before send_datagram waits, and received ones
// kept before the oldest is dropped.
constexpr std::size_t kMaxDatagramQueue = 256;
// Room made at once for a stream's received body bytes.
constexpr std::size_t kRxReserve = 64 * 1024;
// Packets built before they are handed to the path.
constexpr std::size_t kPacketBatch = 32;
// Received packets taken at once before the connection answers.
constexpr std::size_t kRecvBurst = 32;
// HTTP/3 application error codes. The first also stands for a stream that closed without any
// application code, and stream_closed then treats the response as complete.
constexpr std::uint64_t kH3NoError = 0x100;
constexpr std::uint64_t kH3RequestCancelled = 0x10c;

// Nanoseconds on the steady clock. ngtcp2 expiries come back on this same scale, which lets
// arm_timer turn one straight into a steady_timer time point.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Error closed_error() { return Error(ErrorKind::not_connected, "quic connection closed"); }

// Wakes every coroutine waiting on it (a timer that never expires, cancelled
// to notify). Strand-only.
class Signal {
 public:
  // The timer is bound to the strand, so waiters resume there. Without the far expiry a wait on
  // the new timer would complete at once.
  explicit Signal(const Strand& strand) : timer_(strand) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Waking says only that something may have changed, so callers test their condition again in a
  // loop. Test and wait run on the strand with no suspension between them, so a notification
  // cannot slip in between.
  awaitable<void> wait() {
    auto [ec] = co_await timer_.async_wait(kAwait);
    (void)ec;
  }
  // Wakes only the coroutines waiting now; nothing is remembered for a later wait. State that must
  // outlast the call needs a flag of its own, as write_wanted_ does for the pump.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Holds a copy of a socket address in the form ngtcp2 wants. An ngtcp2_path only points at its
// addresses, so the copy must outlive the paths made from it.
struct SockaddrStorage {
  ngtcp2_sockaddr_union addr{};
  ngtcp2_socklen len = 0;
  explicit SockaddrStorage(const SocketAddr& a) {
    auto ep = a.udp_endpoint();
    len = static_cast<ngtcp2_socklen>(ep.size());
    std::memcpy(&addr, ep.data(), ep.size());
  }
};

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};

// Checks the chain the server sent against the roots and the name.
std::optional<std::string> verify_chain(const gnutls_datum_t* certs, unsigned count,
                                        X509_STORE* roots, const std::string& name) {
  // The result is empty when the chain is accepted and otherwise carries the reason. This also
  // covers a null list, for which tls_verify passes a count of zero.
  if (count == 0) return std::string("the server sent no certificate");
  std::vector<std::unique_ptr<X509, X509Free>> parsed;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* p = certs[i].data;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certs[i].size));
    if (x == nullptr) return std::string("the server's certificate does not parse");
    parsed.emplace_back(x);
  }
  // The server sends its own certificate first. That one is the certificate to check, and the
  // rest, from index 1, only help to build a path to a root.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (std::size_t i = 1; i < parsed.size(); ++i) sk_X509_push(chain, parsed[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::optional<std::string> failure;
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, roots, parsed[0].get(), chain) != 1) {
    failure = "certificate check could not start";
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Requires a chain that is valid for a TLS server, so a certificate limited to another use,
    // such as client authentication, is rejected.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    boost::system::error_code ec;
    (void)asio::ip::make_address(name, ec);
    // A name that parses as an IP address must match an IP entry of the certificate, and anything
    // else is matched as a host name. The two are different kinds of entry, so the wrong call
    // would reject a good certificate.
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      // A wildcard must fill a whole label: *.example.com may match, while www*.example.com does
      // not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (X509_verify_cert(ctx) != 1) {
      failure = std::string("certificate verify failed: ") +
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    }
  }
  if (ctx != nullptr) X509_STORE_CTX_free(ctx);
  // Frees the list only. The certificates in it belong to parsed, which releases them on return;
  // freeing them here too would be a double free.
  sk_X509_free(chain);
  return failure;
}

// Turns the client identity into PEM text, the form make_tls gives to GnuTLS. The chain is
// returned and the key goes into key_pem. On failure error is set and the result is empty, so the
// caller tests error rather than the chain.
std::string pem_of_chain(const tls::TrustSettings& trust, std::string& key_pem,
                         std::string& error) {
  if (!trust.client_cert) {
    error = "client cert setup failed: " + trust.client_cert.error().text;
    return {};
  }
  const auto& id = **trust.client_cert;
  std::string chain;
  BIO* bio = BIO_new(BIO_s_mem());
  for (const auto& der : id.chain) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (x) PEM_write_bio_X509(bio, x.get());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer from BIO_get_mem_data refers to memory inside the BIO, so the text has to be
  // copied out before BIO_free.
  chain.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(bio, &data);
  key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return chain;
}

}  // namespace

namespace detail {

// State of one request stream, shared by its two halves, the requests_ map and, as a raw pointer,
// nghttp3. The map entry keeps it alive for nghttp3 until the stream closes or the connection
// ends. Both halves see the same error and closed fields.
struct RequestState {
  explicit RequestState(const Strand& strand) : rx_cv(strand), tx_cv(strand) {}
  std::int64_t id = -1;

  // Response.
  unsigned pending_status = 0;
  // Headers of the block being read. They move into head only when the block ends with a final
  // status, so a reader does not see a half-received head.
  HeaderList pending_headers;
  std::optional<ResponseHead> head;
  // Body bytes received and not yet handed out, in one piece.
  std::vector<std::uint8_t> rx;
  bool rx_ended = false;
  bool rx_dropped = false;  // the receive half is gone
  Signal rx_cv;

  // Request body: chunks from the first unacknowledged byte; `unsent` counts
  // the chunks (from the back) not yet handed to nghttp3.
  std::deque<std::vector<std::uint8_t>> tx;
  // Together with unacked this tracks acknowledgements that stop inside a chunk. It falls back to
  // zero whenever the front chunk is released.
  std::size_t tx_front_acked = 0;  // bytes of tx.front() already acknowledged
  // Also the index in tx of the next chunk to hand over. It must go down by one whenever an
  // acknowledged chunk leaves the front, or the next read would skip a chunk.
  std::size_t tx_handed = 0;       // chunks handed to nghttp3
  // Request body bytes accepted by send_data and not yet acknowledged, whether sent or still
  // waiting. This is the figure held against kMaxUnacked.
  std::size_t unacked = 0;
  // No more body will be accepted, either because finish ended it or because the send half was
  // dropped.
  bool tx_fin = false;
  bool tx_fin_handed = false;
  Signal tx_cv;

  bool closed = false;
  std::optional<Error> error;
};

// The loops hold shared pointers to this object, and the libraries hold its raw address, so it has
// to live in a shared_ptr and stay where it is.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // strand is declared before endpoint_, so it is initialised first and reads the endpoint
  // parameter before that is moved from. The signals and the timer need the strand, so it must
  // stay the first member.
  Core(std::shared_ptr<Endpoint> endpoint, ConnectOptions options,
       std::shared_ptr<const TransportConfig> transport)
      : strand(asio::make_strand(endpoint->path()->get_executor())),
        endpoint_(std::move(endpoint)),
        path_(endpoint_->path()),
        options_(std::move(options)),
        transport_(std::move(transport)),
        pump_cv_(strand),
        state_cv_(strand),
        dgram_cv_(strand),
        timer_(strand) {
    // The GnuTLS helpers of ngtcp2 reach the connection through this reference. It looks conn_ up
    // at each call because conn_ is still null when the TLS session is made.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Core*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }

  // Released from the top layer down: HTTP/3, then QUIC, which refers to the TLS session, then the
  // session, and last the credentials that the session uses. Each check covers a set-up that
  // stopped part-way.
  ~Core() {
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  }

  Strand strand;
  // Atomic because is_closed reads it from any thread. It is set once, by end, and the coroutines
  // test it again after suspending before they touch the connection.
  std::atomic<bool> ended{false};
  // Largest payload a datagram may carry now, or zero if the peer takes none. It is atomic so that
  // max_datagram_payload can read it without a hop to the strand.
  std::atomic<std::size_t> max_dgram{0};
  // Written by start before the connection is handed out and only read afterwards, which is why
  // local_address needs no strand.
  SocketAddr local;

  // --- set-up, on the strand ---

  Result<void, ConnectError> start() {
    // Trust settings given with the options win over the process-wide ones. The roots are kept in
    // roots_ because certificates are checked later, during the handshake.
    auto trust = options_.trust ? options_.trust : tls::current_trust();
    std::vector<std::vector<std::uint8_t>> alpn;
    for (const auto& a : options_.alpn) alpn.emplace_back(a.begin(), a.end());
    // The result is used only as a check: a configuration that cannot be built ends the connect
    // here, at the config stage, before any GnuTLS object exists.
    auto cfg = tls::build_client_config(alpn, options_.use_client_cert, *trust);
    if (!cfg) return ConnectError{ConnectStage::config, cfg.error().to_string()};
    roots_ = trust->roots;
    if (auto r = make_tls(*trust); !r) return r;
    local = path_->local_address();
    if (local.port() == 0) return ConnectError{ConnectStage::local_addr, "no local address"};
    if (auto r = make_conn(); !r) return r;
    return {};
  }

  // Each loop gets its own shared pointer, so the Core lives until all three have returned, even
  // after the handles are gone. The write request at the end makes the pump build the first
  // packet; without it the handshake would wait for a reply to nothing.
  void run() {
    auto self = shared_from_this();
    asio::co_spawn(strand, recv_loop(self), asio::detached);
    asio::co_spawn(strand, timer_loop(self), asio::detached);
    asio::co_spawn(strand, write_pump(self), asio::detached);
    schedule_write();
  }

  awaitable<Result<void, ConnectError>> wait_handshake() {
    while (!handshake_done_ && !ended.load()) co_await state_cv_.wait();
    // The wait can finish because the connection ended, in which case end_error_ holds the reason,
    // such as a certificate failure or a timeout.
    if (!handshake_done_) {
      co_return ConnectError{ConnectStage::handshake, end_error_.to_string()};
    }
    // The peer's datagram limit comes with its transport parameters, so the real value is known
    // only now.
    max_dgram.store(current_max_datagram());
    if (options_.application == Application::http3) {
      // HTTP/3 needs streams that the server grants during the handshake, so it cannot be set up
      // earlier. A failure ends the whole connection, which also stops the loops.
      if (auto r = make_h3(); !r) {
        end(Error(ErrorKind::other, r.error()));
        co_return ConnectError{ConnectStage::http3, r.error()};
      }
      schedule_write();
    }
    co_return Result<void, ConnectError>();
  }

  // --- operations, on the strand ---

  awaitable<Result<std::shared_ptr<RequestState>>> open_request(HeaderList head) {
    if (h3_ == nullptr) co_return Error(ErrorKind::unsupported, "quic connection carries no HTTP/3");
    for (;;) {
      if (ended.load()) co_return end_error_;
      // Waits while the peer allows no further request stream. The extend_max_local_streams_bidi
      // callback notifies state_cv_ when the limit rises, and end does so when the connection
      // goes.
      if (ngtcp2_conn_get_streams_bidi_left(conn_) > 0) break;
      co_await state_cv_.wait();
    }
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
      co_return Error(ErrorKind::other, ngtcp2_strerror(rv));
    }
    auto st = std::make_shared<RequestState>(strand);
    st->id = id;
    std::vector<nghttp3_nv> nva;
    // The entries point into head, which is a parameter of this coroutine. With no flags set
    // nghttp3 copies names and values during the submit, so they need not last beyond it.
    for (auto& h : head) {
      nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(h.name.data()),
                               reinterpret_cast<std::uint8_t*>(h.value.data()), h.name.size(),
                               h.value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_data_reader reader{&Core::h3_read_data};
    // The raw pointer comes back in later callbacks as the stream's user data. The requests_ entry
    // added below is what keeps it valid.
    if (int rv = nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), &reader, st.get());
        rv != 0) {
      // The QUIC stream is already open at this point, so it is cancelled rather than left without
      // a request.
      ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestCancelled);
      co_return Error(ErrorKind::other, nghttp3_strerror(rv));
    }
    requests_[id] = st;
    schedule_write();
    co_return st;
  }

  awaitable<Result<void>> send_data(std::shared_ptr<RequestState> st,
                                    std::vector<std::uint8_t> bytes) {
    for (;;) {
      if (st->error) co_return *st->error;
      if (ended.load()) co_return end_error_;
      if (st->closed) co_return Error(ErrorKind::broken_pipe, "quic stream closed");
      if (st->tx_fin) co_return Error(ErrorKind::broken_pipe, "quic request body already ended");
      // A soft limit, tested before the new bytes are added. With 1048575 bytes outstanding a
      // chunk of 65536 is still taken, giving 1114111, and the next call waits for an
      // acknowledgement.
      if (st->unacked < kMaxUnacked) break;
      co_await st->tx_cv.wait();
    }
    // An empty chunk is not queued: it carries nothing, and finish is what ends the body.
    if (bytes.empty()) co_return Result<void>();
    st->unacked += bytes.size();
    st->tx.push_back(std::move(bytes));
    // h3_read_data may have told nghttp3 that it had nothing to give, and the stream then stays
    // paused until it is resumed here.
    nghttp3_conn_resume_stream(h3_, st->id);
    schedule_write();
    co_return Result<void>();
  }

  awaitable<Result<void>> finish(std::shared_ptr<RequestState> st) {
    if (st->error) co_return *st->error;
    if (ended.load()) co_return end_error_;
    // Finishing twice succeeds without doing anything. This comes before the closed test, so a
    // repeat after the stream has closed normally is no error either.
    if (st->tx_fin) co_return Result<void>();
    if (st->closed) co_return Error(ErrorKind::broken_pipe, "quic stream closed");
    st->tx_fin = true;
    nghttp3_conn_resume_stream(h3_, st->id);
    schedule_write();
    co_return Result<void>();
  }

  awaitable<Result<ResponseHead>> read_response(std::shared_ptr<RequestState> st) {
    for (;;) {
      // The head is tested first, so a response that arrived before a reset or the end of the
      // connection is still delivered.
      if (st->head) co_return *st->head;
      if (st->error) co_return *st->error;
      if (ended.load()) co_return end_error_;
      if (st->closed || st->rx_ended) {
        co_return Error(ErrorKind::unexpected_eof, "quic stream ended without a response");
      }
      co_await st->rx_cv.wait();
    }
  }

  awaitable<Result<std::vector<std::uint8_t>>> recv_data(std::shared_ptr<RequestState> st) {
    for (;;) {
      if (!st->rx.empty()) {
        // Everything received so far (at most the stream's window), handed
        // over whole: a reader on another loop hops here once per batch
        // rather than once per packet, and no byte is copied on the way.
        std::vector<std::uint8_t> chunk;
        // Leaves rx empty and without capacity, so the next body bytes reserve a fresh buffer in
        // the recv_data callback.
        chunk.swap(st->rx);
        if (!ended.load() && !st->closed) {
          // Body bytes give their flow-control credit back only when the reader takes them, so a
          // slow reader slows the server down. Stream credit matters only while the stream is
          // open, but connection credit is shared and is returned below even for a closed one.
          ngtcp2_conn_extend_max_stream_offset(conn_, st->id, chunk.size());
        }
        if (!ended.load()) {
          ngtcp2_conn_extend_max_offset(conn_, chunk.size());
          schedule_write();
        }
        co_return chunk;
      }
      // An empty vector means the end of the body. The test for buffered bytes comes before this,
      // so bytes that arrived ahead of the end or of an error are delivered first.
      if (st->rx_ended) co_return std::vector<std::uint8_t>{};
      if (st->error) co_return *st->error;
      if (ended.load()) co_return end_error_;
      if (st->closed) co_return std::vector<std::uint8_t>{};
      co_await st->rx_cv.wait();
    }
  }

  // A dropped half: reset what is still open of the stream.
  void drop_send(const std::shared_ptr<RequestState>& st) {
    // After finish there is nothing to reset, because the body has ended properly. Otherwise the
    // write side is cancelled, so the server does not take a cut-off body for a complete one.
    if (ended.load() || st->closed || st->tx_fin) return;
    st->tx_fin = true;
    ngtcp2_conn_shutdown_stream_write(conn_, st->id, kH3RequestCancelled);
    schedule_write();
  }
  void drop_recv(const std::shared_ptr<RequestState>& st) {
    // What nobody will read gives its connection credit back now.
    st->rx_dropped = true;
    const std::size_t unread = st->rx.size();
    st->rx = {};
    if (!ended.load() && unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
    // An earlier error is kept. The field is shared with the send half, so send_data and finish
    // report this error from now on too.
    if (!st->error) st->error = Error(ErrorKind::connection_aborted, "quic stream cancelled");
    st->rx_cv.notify();
    // Once the response has ended there is nothing left to stop. Otherwise both layers are told:
    // nghttp3 to stop reading the stream, and ngtcp2 to ask the server to stop sending.
    if (ended.load() || st->closed || st->rx_ended) return;
    nghttp3_conn_shutdown_stream_read(h3_, st->id);
    ngtcp2_conn_shutdown_stream_read(conn_, st->id, kH3RequestCancelled);
    schedule_write();
  }

  awaitable<Result<void>> send_datagram(std::vector<std::uint8_t> payload) {
    for (;;) {
      if (ended.load()) co_return end_error_;
      if (dgram_tx_.size() < kMaxDatagramQueue) break;
      co_await dgram_cv_.wait();
    }
    // Tested after the wait for room, because the limit may have changed meanwhile. A payload
    // above it is refused here instead of being queued.
    if (payload.size() > max_dgram.load()) {
      co_return Error(ErrorKind::invalid_input, "quic datagram too large");
    }
    dgram_tx_.push_back(std::move(payload));
    schedule_write();
    co_return Result<void>();
  }

  awaitable<Result<std::vector<std::uint8_t>>> receive_datagram() {
    for (;;) {
      // Datagrams that arrived before the connection ended are still handed out; the error comes
      // once the queue is empty.
      if (!dgram_rx_.empty()) {
        auto d = std::move(dgram_rx_.front());
        dgram_rx_.pop_front();
        co_return d;
      }
      if (ended.load()) co_return end_error_;
      co_await dgram_cv_.wait();
    }
  }

  // The callback runs on the strand, and at once if the connection has already ended. Otherwise
  // end calls it, so each callback runs a single time.
  void add_close_watch(std::function<void(const Error&)> fn) {
    if (ended.load()) {
      fn(end_error_);
      return;
    }
    close_watches_.push_back(std::move(fn));
  }

  awaitable<Error> wait_closed() {
    while (!ended.load()) co_await state_cv_.wait();
    co_return end_error_;
  }

  // Local close: CONNECTION_CLOSE with no error, then the end.
  awaitable<void> close_gracefully() {
    if (ended.load() || closing_) co_return;
    // Set before the first suspension, so a second close, for example from close and then from the
    // Owner, returns at once. The write pump also stops on it after its current round.
    closing_ = true;
    // A connection that failed in set-up may have no conn_, and one that is already closing or
    // draining must not send another close. All of these still reach end below.
    if (conn_ != nullptr && handshake_done_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
        !ngtcp2_conn_is_in_draining_period(conn_)) {
      // What the handles queued last (a datagram, the end of a body) goes
      // out before the close.
      std::vector<std::uint8_t> batch;
      std::vector<std::size_t> sizes;
      // One round only, so at most kPacketBatch packets go out ahead of the close.
      if (build_packets(batch, sizes) == 0) {
        std::size_t off = 0;
        for (std::size_t n : sizes) {
          (void)co_await path_->send(std::span<const std::uint8_t>(batch.data() + off, n));
          off += n;
          // The receive loop may end the connection while a send is suspended. The reason it gave
          // stays, and no close packet is written.
          if (ended.load()) co_return;
        }
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, options_.application == Application::http3 ? kH3NoError : 0, nullptr, 0);
      std::vector<std::uint8_t> buf(endpoint_->config().max_udp_payload_size);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                  &ccerr, now_ts());
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        (void)co_await path_->send(buf);
      }
    }
    end(Error(ErrorKind::connection_aborted, "quic connection closed locally"));
  }

 private:
  // --- TLS and QUIC set-up ---

  Result<void, ConnectError> make_tls(const tls::TrustSettings& trust) {
    auto fail = [](int rv) { return ConnectError{ConnectStage::config, gnutls_strerror(rv)}; };
    if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) return fail(rv);
    if (options_.use_client_cert) {
      std::string key_pem, error;
      std::string chain = pem_of_chain(trust, key_pem, error);
      if (!error.empty()) return ConnectError{ConnectStage::config, error};
      gnutls_datum_t c{reinterpret_cast<unsigned char*>(chain.data()),
                       static_cast<unsigned>(chain.size())};
      gnutls_datum_t k{reinterpret_cast<unsigned char*>(key_pem.data()),
                       static_cast<unsigned>(key_pem.size())};
      if (int rv = gnutls_certificate_set_x509_key_mem(cred_, &c, &k, GNUTLS_X509_FMT_PEM);
          rv < 0) {
        return ConnectError{ConnectStage::config,
                            std::string("client cert setup failed: ") + gnutls_strerror(rv)};
      }
    }
    // QUIC leaves out the TLS message that marks the end of early data, and this flag keeps GnuTLS
    // from sending it.
    if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
      return fail(rv);
    }
    if (int rv = ngtcp2_crypto_gnutls_configure_client_session(session_); rv != 0) {
      return ConnectError{ConnectStage::config, "quic crypto set-up failed"};
    }
    // QUIC needs TLS 1.3 and its initial packets TLS_AES_128_GCM_SHA256.
    const char* priority =
        "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
        "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
        "+GROUP-SECP384R1:+GROUP-SECP521R1";
    if (int rv = gnutls_priority_set_direct(session_, priority, nullptr); rv != 0) {
      return fail(rv);
    }
    // Must be the address of an ngtcp2_crypto_conn_ref, since the ngtcp2 helpers read the session
    // pointer as one. tls_verify finds its Core through the same pointer.
    gnutls_session_set_ptr(session_, &conn_ref_);
    if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) {
      return fail(rv);
    }
    std::vector<gnutls_datum_t> protos;
    for (auto& a : options_.alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    }
    if (!protos.empty()) {
      // Mandatory here means that the handshake fails if the server agrees to none of the offered
      // protocols, instead of going on without one.
      if (int rv = gnutls_alpn_set_protocols(session_, protos.data(),
                                             static_cast<unsigned>(protos.size()),
                                             GNUTLS_ALPN_MANDATORY);
          rv != 0) {
        return fail(rv);
      }
    }
    boost::system::error_code ec;
    (void)asio::ip::make_address(options_.server_name, ec);
    // Only a host name is sent as the server name, since TLS does not allow an IP address there.
    // An empty name, one above 253 characters or one with a space, slash, backslash, @ or colon is
    // refused first.
    if (ec) {
      if (options_.server_name.empty() || options_.server_name.size() > 253 ||
          options_.server_name.find_first_of(" /\\@:") != std::string::npos) {
        return ConnectError{ConnectStage::connect, "invalid server name: " + options_.server_name};
      }
      gnutls_server_name_set(session_, GNUTLS_NAME_DNS, options_.server_name.data(),
                             options_.server_name.size());
    }
    gnutls_session_set_verify_function(session_, &Core::tls_verify);
    return {};
  }

  // GnuTLS calls this during the handshake, and a non-zero result makes it fail. The reason is
  // stored because the library passes on only a code; error_of later puts this text first.
  static int tls_verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<Core*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    auto failure = verify_chain(certs, certs == nullptr ? 0 : count, self->roots_->native(),
                                self->options_.server_name);
    if (failure) {
      self->tls_failure_ = *failure;
      return -1;
    }
    return 0;
  }

  Result<void, ConnectError> make_conn() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    // Connection ids and stateless reset tokens also come from the program's own random source, in
    // the callback below.
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      crypto::random_bytes(std::span<std::uint8_t>(dest, len));
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void*) {
      crypto::random_bytes(std::span<std::uint8_t>(cid->data, cidlen));
      cid->datalen = cidlen;
      crypto::random_bytes(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
      return 0;
    };
    // Runs inside ngtcp2_conn_read_pkt, so it only sets the flag and wakes wait_handshake. Setting
    // up HTTP/3 is left to that coroutine, outside the callback.
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      auto* self = static_cast<Core*>(user);
      self->handshake_done_ = true;
      self->state_cv_.notify();
      return 0;
    };
    cb.recv_stream_data = &Core::on_recv_stream_data;
    // Hands the count to nghttp3, which knows which of the bytes were body and reports those
    // through acked_stream_data. That in turn releases chunks and wakes send_data.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t n,
                                     void* user, void*) {
      auto* self = static_cast<Core*>(user);
      if (self->h3_ == nullptr) return 0;
      return nghttp3_conn_add_ack_offset(self->h3_, id, n) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                         void* user, void*) {
      auto* self = static_cast<Core*>(user);
      // Without an application code the stream counts as closed normally, so its reader sees the
      // end of the body instead of a reset.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = kH3NoError;
      if (self->h3_ != nullptr) {
        // nghttp3 must let go of the stream before stream_closed removes the map entry, because it
        // still holds a raw pointer to the state. A stream it does not know is no error.
        int rv = nghttp3_conn_close_stream(self->h3_, id, code);
        if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      self->stream_closed(id, code);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                         void*) {
      auto* self = static_cast<Core*>(user);
      if (self->h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto* self = static_cast<Core*>(user);
      if (self->h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
      static_cast<Core*>(user)->state_cv_.notify();
      return 0;
    };
    // The counterpart of the block call in build_packets: a stream stopped for lack of stream
    // credit may be written again.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                   void*) {
      auto* self = static_cast<Core*>(user);
      if (self->h3_ != nullptr && nghttp3_conn_unblock_stream(self->h3_, id) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                          void* user) {
      auto* self = static_cast<Core*>(user);
      // Datagrams may be lost anyway, so a slow reader loses the oldest and keeps the newest. With
      // 256 waiting, one more pushes out the first and leaves 256.
      if (self->dgram_rx_.size() >= kMaxDatagramQueue) self->dgram_rx_.pop_front();
      self->dgram_rx_.emplace_back(data, data + len);
      self->dgram_cv_.notify();
      return 0;
    };

    const TransportConfig& t = *transport_;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The setting counts milliseconds and ngtcp2 counts nanoseconds: 100 becomes 100000000. The
    // timeouts below are converted in the same way.
    settings.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    settings.cc_algo = t.cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_RENO;
    // The smallest of the three limits wins. With 1452, 1472 and 1400, for instance, no packet
    // exceeds 1400 bytes.
    settings.max_tx_udp_payload_size =
        std::min<std::size_t>({t.mtu_discovery_upper_bound,
                               endpoint_->config().max_udp_payload_size, path_->max_payload()});
    settings.max_stream_window = t.stream_receive_window;
    settings.max_window = t.receive_window;
    // The handshake gets as long as the idle timeout, so a server that does not answer ends in an
    // error from timer_loop.
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    static const std::uint32_t kOther[] = {NGTCP2_PROTO_VER_V1};
    settings.other_versions = const_cast<std::uint32_t*>(kOther);
    settings.other_versionslen = 1;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.receive_window;
    params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = t.max_concurrent_uni_streams;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_udp_payload_size = endpoint_->config().max_udp_payload_size;
    params.grease_quic_bit = endpoint_->config().grease_quic_bit ? 1 : 0;
    // Announced only by a datagram connection. Otherwise the parameter keeps its default, under
    // which the peer may not send datagrams.
    if (options_.application == Application::datagrams) params.max_datagram_frame_size = 65535;

    ngtcp2_cid dcid, scid;
    // Both ids are random, and their lengths stay within the 20 bytes that QUIC allows. The first
    // one also feeds the keys of the initial packets, and QUIC asks for at least 8 bytes there.
    dcid.datalen = 18;
    crypto::random_bytes(std::span<std::uint8_t>(dcid.data, dcid.datalen));
    scid.datalen = 17;
    crypto::random_bytes(std::span<std::uint8_t>(scid.data, scid.datalen));
    SockaddrStorage la(local), ra(path_->peer_address());
    // Stored in members before make_path is called, because the path points into them for as long
    // as the connection is used.
    local_addr_ = la;
    remote_addr_.emplace(ra);
    ngtcp2_path path = make_path();
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &settings, &params, nullptr, this);
        rv != 0) {
      return ConnectError{ConnectStage::connect, ngtcp2_strerror(rv)};
    }
    // The TLS session existed first, and here the connection learns of it. conn_ref_ gives the
    // link in the other direction.
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(t.keep_alive.count()) * NGTCP2_MILLISECONDS);
    return {};
  }

  // Builds the path afresh for each received packet. Both addresses must already be set, which
  // make_conn does before its first call.
  ngtcp2_path make_path() {
    ngtcp2_path p{};
    p.local.addr = &local_addr_->addr.sa;
    p.local.addrlen = local_addr_->len;
    p.remote.addr = &remote_addr_->addr.sa;
    p.remote.addrlen = remote_addr_->len;
    return p;
  }

  Result<void, std::string> make_h3() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, std::int64_t, std::uint64_t n, void* user,
                              void* sud) {
      if (sud != nullptr) static_cast<Core*>(user)->acked(*static_cast<RequestState*>(sud), n);
      return 0;
    };
    cb.stream_close = [](nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t len,
                      void* user, void* sud) {
      auto* self = static_cast<Core*>(user);
      // Nobody will read these bytes, so their credit goes back at once. If it were held, a
      // dropped response could use up the connection window that the other requests share.
      if (sud == nullptr || static_cast<RequestState*>(sud)->rx_dropped) {
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
        ngtcp2_conn_extend_max_offset(self->conn_, len);
        return 0;
      }
      auto& st = *static_cast<RequestState*>(sud);
      // Capacity is zero for a new stream and after each hand-over, so one reservation serves the
      // many small inserts that follow.
      if (st.rx.capacity() == 0) st.rx.reserve(std::max(kRxReserve, len));
      st.rx.insert(st.rx.end(), data, data + len);
      st.rx_cv.notify();
      return 0;
    };
    // Reports bytes that nghttp3 had to hold back, for example while a header block waited for
    // QPACK data. They were not counted when they arrived, so their credit is returned here.
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t n, void* user, void*) {
      auto* self = static_cast<Core*>(user);
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, n);
      ngtcp2_conn_extend_max_offset(self->conn_, n);
      return 0;
    };
    // A response may have several header blocks, so each one starts clean and an interim response
    // leaves nothing behind in the final head.
    cb.begin_headers = [](nghttp3_conn*, std::int64_t, void*, void* sud) {
      if (sud != nullptr) {
        auto& st = *static_cast<RequestState*>(sud);
        st.pending_status = 0;
        st.pending_headers.clear();
      }
      return 0;
    };
    cb.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, std::uint8_t, void*, void* sud) {
      if (sud == nullptr) return 0;
      auto& st = *static_cast<RequestState*>(sud);
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      std::string ns(reinterpret_cast<const char*>(n.base), n.len);
      std::string vs(reinterpret_cast<const char*>(v.base), v.len);
      if (ns == ":status") {
        // Three digits; anything else leaves the head without a final status.
        unsigned s = 0;
        const bool digits = vs.size() == 3 && std::all_of(vs.begin(), vs.end(), [](char c) {
          return c >= '0' && c <= '9';
        });
        if (digits) s = static_cast<unsigned>(std::stoi(vs));
        st.pending_status = s;
      } else {
        st.pending_headers.push_back({std::move(ns), std::move(vs)});
      }
      return 0;
    };
    cb.end_headers = [](nghttp3_conn*, std::int64_t, int, void*, void* sud) {
      if (sud == nullptr) return 0;
      auto& st = *static_cast<RequestState*>(sud);
      // Interim responses are ignored: a 103 leaves head unset, and the 200 that follows fills it.
      // Once set, the head is not replaced.
      if (st.pending_status >= 200 && !st.head) {
        st.head = ResponseHead{st.pending_status, std::move(st.pending_headers)};
        st.rx_cv.notify();
      }
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, std::int64_t, void*, void* sud) {
      if (sud != nullptr) {
        auto& st = *static_cast<RequestState*>(sud);
        st.rx_ended = true;
        st.rx_cv.notify();
      }
      return 0;
    };
    cb.stop_sending = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      auto* self = static_cast<Core*>(user);
      ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
      auto* self = static_cast<Core*>(user);
      ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (int rv = nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this); rv != 0) {
      return std::string(nghttp3_strerror(rv));
    }
    std::int64_t ctrl = -1, enc = -1, dec = -1;
    // HTTP/3 needs three streams of our own: the control stream and the QPACK encoder and decoder
    // streams. Testing the allowance first gives a clear error.
    if (ngtcp2_conn_get_streams_uni_left(conn_) < 3) {
      return std::string("the server allows too few unidirectional streams");
    }
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr); rv != 0) {
      return std::string(ngtcp2_strerror(rv));
    }
    if (int rv = nghttp3_conn_bind_control_stream(h3_, ctrl); rv != 0) {
      return std::string(nghttp3_strerror(rv));
    }
    if (ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0) {
      return std::string("cannot open the QPACK streams");
    }
    if (int rv = nghttp3_conn_bind_qpack_streams(h3_, enc, dec); rv != 0) {
      return std::string(nghttp3_strerror(rv));
    }
    return {};
  }

  // Releases request body that the peer has. With chunks of 100 and 50 bytes, an acknowledgement
  // of 120 removes the first and leaves tx_front_acked at 20; a further 30 removes the second.
  // Senders waiting for room are then woken.
  void acked(RequestState& st, std::uint64_t n) {
    st.unacked -= std::min<std::uint64_t>(st.unacked, n);
    while (n > 0 && !st.tx.empty()) {
      const std::size_t left = st.tx.front().size() - st.tx_front_acked;
      if (n >= left) {
        n -= left;
        st.tx.pop_front();
        st.tx_front_acked = 0;
        if (st.tx_handed > 0) --st.tx_handed;
      } else {
        st.tx_front_acked += static_cast<std::size_t>(n);
        n = 0;
      }
    }
    st.tx_cv.notify();
  }

  // nghttp3 pulls body chunks through this. It gets pointers, not copies, so a chunk has to stay
  // unchanged in tx until acked removes it. Appending to the deque does not move the chunks
  // already in it.
  static nghttp3_ssize h3_read_data(nghttp3_conn*, std::int64_t, nghttp3_vec* vec,
                                    std::size_t veccnt, std::uint32_t* pflags, void*, void* sud) {
    auto& st = *static_cast<RequestState*>(sud);
    std::size_t n = 0;
    while (n < veccnt && st.tx_handed < st.tx.size()) {
      auto& chunk = st.tx[st.tx_handed];
      vec[n].base = chunk.data();
      vec[n].len = chunk.size();
      ++n;
      ++st.tx_handed;
    }
    // The end is signalled only when the last chunk has been handed over. If veccnt cut the list
    // short, a later call does it.
    if (st.tx_handed == st.tx.size() && st.tx_fin) {
      *pflags |= NGHTTP3_DATA_FLAG_EOF;
      st.tx_fin_handed = true;
    }
    // Nothing to give and no end yet: the stream is paused until send_data or finish resumes it.
    // Returning zero without the end flag would not say that.
    if (n == 0 && !(*pflags & NGHTTP3_DATA_FLAG_EOF)) return NGHTTP3_ERR_WOULDBLOCK;
    return static_cast<nghttp3_ssize>(n);
  }

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* user, void*) {
    auto* self = static_cast<Core*>(user);
    if (self->h3_ == nullptr) {
      ngtcp2_conn_extend_max_stream_offset(self->conn_, id, len);
      ngtcp2_conn_extend_max_offset(self->conn_, len);
      return 0;
    }
    auto n = nghttp3_conn_read_stream(self->h3_, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (n < 0) {
      self->h3_error_ = nghttp3_strerror(static_cast<int>(n));
      // The HTTP/3 code is kept with the text, because fail sends it to the server as the close
      // reason.
      self->h3_error_code_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The returned count leaves out body bytes, which are credited when the reader takes them. If
    // 1000 bytes arrive with 990 of body, 10 are credited here and 990 by recv_data; crediting all
    // of them would count the body twice.
    ngtcp2_conn_extend_max_stream_offset(self->conn_, id, static_cast<std::uint64_t>(n));
    ngtcp2_conn_extend_max_offset(self->conn_, static_cast<std::uint64_t>(n));
    return 0;
  }

  void stream_closed(std::int64_t id, std::uint64_t code) {
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    // A copy of the pointer keeps the state alive after the entry is erased, since the half
    // handles may already be gone.
    auto st = it->second;
    requests_.erase(it);
    st->closed = true;
    // A reset before the end of the response is an error, such as 0x10c for a cancelled request.
    // After a complete response, or with an earlier error in place, the code changes nothing.
    if (!st->rx_ended && code != kH3NoError && !st->error) {
      st->error = Error(ErrorKind::connection_reset,
                        "quic stream reset by peer: 0x" + to_hex(code));
    }
    if (st->rx_ended || code == kH3NoError) st->rx_ended = true;
    st->rx_cv.notify();
    st->tx_cv.notify();
  }

  static std::string to_hex(std::uint64_t v) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
  }

  // --- I/O loops ---

  void schedule_write() {
    // The flag carries the request when the pump is busy and not waiting, since a notification
    // alone would be lost then. Several requests before the next round become one.
    write_wanted_ = true;
    pump_cv_.notify();
  }

  // The single way a connection ends. Only the first call counts, so the first reason is the one
  // all users see. Open requests get the reason, the timer and the path stop the loops, and the
  // signals wake the waiting coroutines.
  void end(Error reason) {
    if (ended.exchange(true)) return;
    end_error_ = std::move(reason);
    for (auto& [id, st] : requests_) {
      (void)id;
      if (!st->error) st->error = end_error_;
      st->rx_cv.notify();
      st->tx_cv.notify();
    }
    // Half handles keep their own pointers, so a reader can still take what was buffered after the
    // map is cleared.
    requests_.clear();
    timer_.cancel();
    path_->close();
    state_cv_.notify();
    pump_cv_.notify();
    dgram_cv_.notify();
    // The list is moved out before the loop, so the callbacks do not run while close_watches_
    // itself is being walked.
    auto watches = std::move(close_watches_);
    for (auto& fn : watches) fn(end_error_);
  }

  Error error_of(int rv) {
    // The most specific cause comes first: a certificate failure or an HTTP/3 error reaches ngtcp2
    // only as a general code, which would say much less.
    if (!tls_failure_.empty()) return Error(ErrorKind::invalid_data, tls_failure_);
    if (!h3_error_.empty()) return Error(ErrorKind::other, h3_error_);
    if (rv == NGTCP2_ERR_CRYPTO) {
      const auto alert = ngtcp2_conn_get_tls_alert(conn_);
      const char* text = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      return Error(ErrorKind::other, std::string("TLS alert: ") + (text ? text : "unknown"));
    }
    return Error(ErrorKind::other, ngtcp2_strerror(rv));
  }

  Error peer_close_error() {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string text = "quic connection closed by peer: 0x" + to_hex(ccerr.error_code);
    if (ccerr.reasonlen > 0) {
      text += " ";
      text.append(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    }
    // TLS alerts travel as transport errors 0x100 to 0x1ff, with the alert in the low byte. 0x12a
    // gives 0x2a, alert 42, a bad certificate. Application codes may have the same values, hence
    // the test of the type.
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (ccerr.error_code & 0xff00) == 0x0100) {
      // A CRYPTO_ERROR: the server's TLS alert.
      const char* alert =
          gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff));
      text += std::string(" (TLS alert: ") + (alert ? alert : "unknown") + ")";
    }
    return Error(ErrorKind::connection_aborted, std::move(text));
  }

  // A fatal local error: tell the peer, then end.
  awaitable<void> fail(int rv) {
    // Worked out before the first suspension, while the state still belongs to this failure.
    Error reason = error_of(rv);
    if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      // The close frame matches the layer that failed: an HTTP/3 code, a TLS alert, or the
      // transport error that ngtcp2 derives from rv.
      if (!h3_error_.empty()) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, h3_error_code_, nullptr, 0);
      } else if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      std::vector<std::uint8_t> buf(endpoint_->config().max_udp_payload_size);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                  &ccerr, now_ts());
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        (void)co_await path_->send(buf);
      }
    }
    end(std::move(reason));
  }

  // Reads a burst of datagrams (what has arrived, up to kRecvBurst) before
  // the write pump answers them: one ACK and one round of sending per burst
  // rather than per packet.
  static awaitable<void> recv_loop(std::shared_ptr<Core> self) {
    std::vector<std::uint8_t> buf(65536);
    while (!self->ended.load()) {
      auto n = co_await self->path_->receive(buf);
      for (std::size_t taken = 1;; ++taken) {
        // Tested after each receive, because another coroutine may have ended the connection while
        // this one was suspended.
        if (self->ended.load()) co_return;
        if (!n) {
          self->end(n.error());
          co_return;
        }
        ngtcp2_path path = self->make_path();
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(self->conn_, &path, &pi, buf.data(), *n, now_ts());
        // The server has closed the connection. Nothing more may be sent, so this goes straight to
        // end and not through fail.
        if (rv == NGTCP2_ERR_DRAINING) {
          self->end(self->peer_close_error());
          co_return;
        }
        if (rv == NGTCP2_ERR_DROP_CONN) {
          self->end(Error(ErrorKind::connection_aborted, "quic connection dropped"));
          co_return;
        }
        if (rv != 0 && rv != NGTCP2_ERR_RETRY) {
          co_await self->fail(rv);
          co_return;
        }
        // Limits the burst so that a steady stream of packets cannot hold back the
        // acknowledgements. try_receive does not wait, so a quiet path ends the burst early.
        if (taken == kRecvBurst) break;
        auto more = self->path_->try_receive(buf);
        if (!more) break;
        n = std::move(*more);
      }
      self->schedule_write();
    }
  }

  static awaitable<void> timer_loop(std::shared_ptr<Core> self) {
    while (!self->ended.load()) {
      auto [ec] = co_await self->timer_.async_wait(kAwait);
      // Tested before the error code, because end cancels the timer too and that must stop the
      // loop. A cancellation without an end means that the expiry was moved, so the loop waits
      // again.
      if (self->ended.load()) break;
      if (ec) continue;  // re-armed
      const auto expiry = ngtcp2_conn_get_expiry(self->conn_);
      const auto now = now_ts();
      // The expiry may have moved later since the timer was set. The timer is then set again and
      // nothing is handled yet.
      if (expiry > now) {
        self->arm_timer();
        continue;
      }
      int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        self->end(Error(ErrorKind::timed_out, "quic idle timeout"));
        break;
      }
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        self->end(Error(ErrorKind::timed_out, "quic handshake timed out"));
        break;
      }
      if (rv != 0) {
        co_await self->fail(rv);
        break;
      }
      // Handling an expiry only updates state, such as marking packets lost; the probes or
      // retransmissions it calls for are built by the pump.
      self->schedule_write();
      self->arm_timer();
    }
  }

  // Re-arming costs a wake-up of the timer loop and a system call, so an
  // unchanged expiry leaves the timer as it is.
  void arm_timer() {
    const auto expiry = ngtcp2_conn_get_expiry(conn_);
    if (armed_expiry_ == expiry) return;
    armed_expiry_ = expiry;
    // This value means that nothing is due. It is mapped to the far end of the clock because
    // converting it as nanoseconds would not give a valid time.
    if (expiry == UINT64_MAX) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer_.expires_at(asio::steady_timer::time_point(
          std::chrono::duration_cast<asio::steady_timer::duration>(
              std::chrono::nanoseconds(expiry))));
    }
  }

  static awaitable<void> write_pump(std::shared_ptr<Core> self) {
    std::vector<std::uint8_t> batch;
    std::vector<std::size_t> sizes;
    while (!self->ended.load()) {
      if (!self->write_wanted_) {
        co_await self->pump_cv_.wait();
        continue;
      }
      // Cleared before building, so a request made while the pump is suspended in a send sets it
      // again and gets another round.
      self->write_wanted_ = false;
      for (;;) {
        int rv = self->build_packets(batch, sizes);
        if (rv != 0) {
          co_await self->fail(rv);
          co_return;
        }
        std::size_t total = 0;
        for (std::size_t s : sizes) total += s;
        // A lost datagram is QUIC's to recover.
        (void)co_await self->path_->send_batch(std::span<const std::uint8_t>(batch.data(), total),
                                               sizes);
        if (self->ended.load()) co_return;
        // A full batch may have left data behind, so another is built at once. Fewer than 32
        // packets means there was nothing more to send or congestion control said stop.
        const bool more = sizes.size() == kPacketBatch;
        self->arm_timer();
        if (!more) break;
      }
      // close_gracefully writes the last packets itself, and the pump must not send data after the
      // close.
      if (self->closing_) co_return;
    }
  }

  // Builds up to kPacketBatch packets into `batch`.
  int build_packets(std::vector<std::uint8_t>& batch, std::vector<std::size_t>& sizes) {
    // The buffer is sized for a whole batch of the largest packets, so dest has mtu bytes of room
    // on every pass.
    const std::size_t mtu = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    batch.resize(mtu * kPacketBatch);
    sizes.clear();
    std::size_t off = 0;
    const auto ts = now_ts();
    while (sizes.size() < kPacketBatch) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      std::uint8_t* dest = batch.data() + off;
      ngtcp2_ssize nwrite = 0;

      // Datagrams go ahead of stream data, but wait for the handshake, since the peer's limit is
      // not known before it.
      if (!dgram_tx_.empty() && handshake_done_) {
        int accepted = 0;
        ngtcp2_vec v{dgram_tx_.front().data(), dgram_tx_.front().size()};
        nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, mtu, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
        if (nwrite < 0) {
          if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
            dgram_tx_.pop_front();  // larger than the peer takes: dropped
            dgram_cv_.notify();
            continue;
          }
          return static_cast<int>(nwrite);
        }
        // ngtcp2 may write a packet without the datagram, for instance one with other frames only.
        // The datagram then stays at the front and is tried again on the next pass.
        if (accepted) {
          dgram_tx_.pop_front();
          dgram_cv_.notify();
        }
        if (nwrite == 0) break;
        sizes.push_back(static_cast<std::size_t>(nwrite));
        off += static_cast<std::size_t>(nwrite);
        continue;
      }

      std::int64_t stream_id = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize veccnt = 0;
      // Without connection credit no body is asked for. The id stays at -1 and the call below
      // still writes what is no stream data, such as acknowledgements and handshake messages.
      if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
        veccnt = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, 16);
        if (veccnt < 0) {
          h3_error_ = nghttp3_strerror(static_cast<int>(veccnt));
          h3_error_code_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt));
          return NGTCP2_ERR_CALLBACK_FAILURE;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      // Allows frames from several streams to share one packet: ngtcp2 may return
      // NGTCP2_ERR_WRITE_MORE and leave the packet open instead of finishing it.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, mtu, &ndatalen, flags,
                                         stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                         static_cast<std::size_t>(veccnt), ts);
      if (nwrite < 0) {
        switch (nwrite) {
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            // nghttp3 offers this stream no more until the peer extends its credit. Without the
            // call the loop would get the same stream again and not get on.
            nghttp3_conn_block_stream(h3_, stream_id);
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
            nghttp3_conn_shutdown_stream_write(h3_, stream_id);
            continue;
          case NGTCP2_ERR_WRITE_MORE:
            // The data is in the unfinished packet, so nghttp3 must count it as written. off has
            // not moved, so the next pass goes on filling the same packet at the same place.
            if (int rv = nghttp3_conn_add_write_offset(h3_, stream_id, ndatalen); rv != 0) {
              h3_error_ = nghttp3_strerror(rv);
              return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            continue;
          default:
            return static_cast<int>(nwrite);
        }
      }
      // -1 means that the packet carries no stream data. Zero still counts, because a frame with
      // only the end of the stream has to be recorded as well.
      if (ndatalen >= 0 && h3_ != nullptr) {
        if (int rv = nghttp3_conn_add_write_offset(h3_, stream_id, ndatalen); rv != 0) {
          h3_error_ = nghttp3_strerror(rv);
          return NGTCP2_ERR_CALLBACK_FAILURE;
        }
      }
      // Nothing to send, or congestion control or pacing forbids it. ngtcp2 is told the time of
      // this batch so that it can space out the next one.
      if (nwrite == 0) {
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        break;
      }
      sizes.push_back(static_cast<std::size_t>(nwrite));
      off += static_cast<std::size_t>(nwrite);
    }
    // Path MTU discovery may have changed the packet size, so the published limit is refreshed
    // after each successful batch.
    max_dgram.store(current_max_datagram());
    return 0;
  }

  std::size_t current_max_datagram() const {
    const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (params == nullptr || params->max_datagram_frame_size == 0) return 0;
    // Room for the rest of the packet, counted at its largest so that a
    // datagram within the limit always fits: the DATAGRAM frame's type and
    // length (up to 8 bytes), the short header (flags, a connection id of up
    // to 20 bytes, a 4-byte packet number) and the AEAD tag.
    const std::size_t overhead = 1 + 8 + 1 + NGTCP2_MAX_CIDLEN + 4 + 16;
    // The overhead above adds up to 50 bytes. With a room of 1200 and a peer limit of 65535 the
    // result is 1150; a frame limit of 50 or less gives zero, not a wrapped value.
    const std::size_t room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t frame = std::min<std::size_t>(params->max_datagram_frame_size, room);
    return frame > overhead ? frame - overhead : 0;
  }

  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<DatagramPath> path_;
  ConnectOptions options_;
  std::shared_ptr<const TransportConfig> transport_;
  std::shared_ptr<const tls::RootStore> roots_;
  Signal pump_cv_;
  Signal state_cv_;
  Signal dgram_cv_;
  asio::steady_timer timer_;
  // The expiry the timer is set to, empty until arm_timer first runs, so the first call cannot be
  // mistaken for an unchanged one.
  std::optional<ngtcp2_tstamp> armed_expiry_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  std::optional<SockaddrStorage> local_addr_;
  std::optional<SockaddrStorage> remote_addr_;

  bool handshake_done_ = false;
  bool write_wanted_ = false;
  bool closing_ = false;
  Error end_error_ = closed_error();
  std::string tls_failure_;
  std::string h3_error_;
  std::uint64_t h3_error_code_ = 0;
  std::map<std::int64_t, std::shared_ptr<RequestState>> requests_;
  std::vector<std::function<void(const Error&)>> close_watches_;
  std::deque<std::vector<std::uint8_t>> dgram_tx_;
  std::deque<std::vector<std::uint8_t>> dgram_rx_;
};

// The handles' shared owner: closes the connection when the last handle goes.
class Owner {
 public:
  // Separate from Core because the loops keep the Core alive themselves. Its destructor could
  // therefore not serve as the sign that the last handle is gone, while the loops hold no Owner.
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~Owner() {
    // The coroutine takes its own pointer to the Core, since this object is gone by the time it
    // runs. A destructor cannot wait, so the close goes on in the background.
    asio::co_spawn(core->strand, [c = core]() -> awaitable<void> { co_await c->close_gracefully(); },
                   asio::detached);
  }
  std::shared_ptr<Core> core;
};

}  // namespace detail

namespace {

// Runs `fn` on the connection's strand and resumes the caller on its own executor.
// (Callers pass a named lambda: GCC 12 destroys a lambda temporary inside a
// co_await expression twice.)
template <class F>
auto on_strand(const std::shared_ptr<detail::Core>& core, F fn) {
  // The result, or an exception, comes back to the caller through the awaitable. The strand is
  // given up at each suspension inside fn, so a waiting operation does not block the loops.
  return asio::co_spawn(core->strand, std::move(fn), asio::use_awaitable);
}

}  // namespace

awaitable<Result<Connection, ConnectError>> Connection::connect(
    QuicClientEndpoint endpoint, ConnectOptions options,
    std::shared_ptr<const TransportConfig> transport) {
  if (!transport) transport = client_transport_config(endpoint.max_udp_payload);
  auto core = std::make_shared<detail::Core>(endpoint.endpoint, std::move(options),
                                             std::move(transport));
  endpoint.endpoint.reset();
  // Made before set-up starts, so a failed connect closes the connection as well: the Owner goes
  // out of scope and its destructor stops the loops and the path.
  auto owner = std::make_shared<detail::Owner>(core);
  auto start = [core]() -> awaitable<Result<void, ConnectError>> {
    // Set-up that fails returns before run, so no loop has been started. All of it happens on the
    // strand, as the Core requires.
    if (auto s = core->start(); !s) co_return s;
    core->run();
    co_return co_await core->wait_handshake();
  };
  auto r = co_await on_strand(core, std::move(start));
  if (!r) co_return r.error();
  co_return Connection(std::move(owner));
}

awaitable<Result<std::pair<SendHalf, RecvHalf>>> Connection::open_request(HeaderList head) const {
  auto core = owner_->core;
  auto shared_head = std::make_shared<HeaderList>(std::move(head));
  auto open = [core, shared_head] { return core->open_request(std::move(*shared_head)); };
  auto st = co_await on_strand(core, std::move(open));
  if (!st) co_return st.error();
  // Each half shares the Owner, so the connection stays open while a request is in use even if the
  // Connection handle is gone.
  co_return std::pair<SendHalf, RecvHalf>(SendHalf(owner_, *st), RecvHalf(owner_, *st));
}

awaitable<Result<void>> Connection::send_datagram(std::span<const std::uint8_t> payload) const {
  auto core = owner_->core;
  // Copied before the hop to the strand. The send may wait for room in the queue, and it then does
  // not depend on the caller's buffer.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(payload.begin(), payload.end());
  auto send = [core, bytes] { return core->send_datagram(std::move(*bytes)); };
  co_return co_await on_strand(core, std::move(send));
}

awaitable<Result<std::vector<std::uint8_t>>> Connection::receive_datagram() const {
  auto core = owner_->core;
  auto receive = [core] { return core->receive_datagram(); };
  co_return co_await on_strand(core, std::move(receive));
}

std::size_t Connection::max_datagram_payload() const noexcept {
  return owner_->core->max_dgram.load();
}

awaitable<Error> Connection::wait_closed() const {
  auto core = owner_->core;
  auto wait = [core] { return core->wait_closed(); };
  co_return co_await on_strand(core, std::move(wait));
}

bool Connection::is_closed() const noexcept { return owner_->core->ended.load(); }

void Connection::on_closed(std::function<void(const Error&)> fn) const {
  auto core = owner_->core;
  // Runs at once if the caller is already on the strand, and otherwise later. The callback may
  // therefore run before this call returns if the connection has ended.
  asio::dispatch(core->strand, [core, fn = std::move(fn)]() mutable {
    core->add_close_watch(std::move(fn));
  });
}

// Returns without waiting; wait_closed or on_closed tell when the connection has ended.
void Connection::close() const {
  asio::co_spawn(owner_->core->strand,
                 [c = owner_->core]() -> awaitable<void> { co_await c->close_gracefully(); },
                 asio::detached);
}

SocketAddr Connection::local_address() const { return owner_->core->local; }

// --- request halves ---

SendHalf& SendHalf::operator=(SendHalf&& other) noexcept {
  if (this != &other) {
    // The stream this half held so far is released first, which resets it if its body was not
    // finished. The self-assignment test keeps a half from cancelling its own stream.
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}
SendHalf::~SendHalf() { release(); }

void SendHalf::release() noexcept {
  // A half that was moved from has no state, so its destructor does nothing.
  if (!state_) return;
  auto core = owner_->core;
  // The Owner travels with the task, so the stream is reset before the connection can close on
  // account of this half. The reset runs on the strand and not inside the destructor.
  asio::post(core->strand, [core, st = std::move(state_), o = std::move(owner_)] {
    core->drop_send(st);
  });
}

awaitable<Result<void>> SendHalf::send_data(std::span<const std::uint8_t> bytes) {
  auto core = owner_->core;
  // The caller's bytes are copied here, before the send may wait for acknowledgements. The vector
  // is then moved into the stream's queue, so there is no second copy.
  auto data = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  auto send = [core, st = state_, data] { return core->send_data(st, std::move(*data)); };
  co_return co_await on_strand(core, std::move(send));
}

awaitable<Result<void>> SendHalf::finish() {
  auto core = owner_->core;
  auto finish = [core, st = state_] { return core->finish(st); };
  co_return co_await on_strand(core, std::move(finish));
}

RecvHalf& RecvHalf::operator=(RecvHalf&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    state_ = std::move(other.state_);
  }
  return *this;
}
RecvHalf::~RecvHalf() { release(); }

void RecvHalf::release() noexcept {
  if (!state_) return;
  auto core = owner_->core;
  // As in the send half, the state and the Owner move into the task. drop_recv then returns the
  // credit of unread bytes and stops the stream if the response is still coming.
  asio::post(core->strand, [core, st = std::move(state_), o = std::move(owner_)] {
    core->drop_recv(st);
  });
}

awaitable<Result<ResponseHead>> RecvHalf::read_response() {
  auto core = owner_->core;
  auto read = [core, st = state_] { return core->read_response(st); };
  co_return co_await on_strand(core, std::move(read));
}

awaitable<Result<std::vector<std::uint8_t>>> RecvHalf::recv_data() {
  // The local pointer keeps the Core alive in this coroutine's frame while the read waits. The
  // state is captured as well, so the buffers last as long as the read.
  auto core = owner_->core;
  auto recv = [core, st = state_] { return core->recv_data(st); };
  co_return co_await on_strand(core, std::move(recv));
}

}  // namespace zorvik::quic
