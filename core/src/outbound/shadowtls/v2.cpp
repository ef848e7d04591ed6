// ShadowTLS v2 on OpenSSL. The handshake runs through memory BIOs fed one
// whole record at a time, so the HMAC covers exactly the bytes the TLS
// library consumed and no byte of the first data record.
#include "relay/spec/outbound_error.hpp"
#include "outbound/shadowtls/handshake.hpp"
#include "outbound/shadowtls/record_stream.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/tls/tls_layer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

namespace zorvik::shadowtls {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// SSL_free also releases the two memory BIOs attached to the session, so they need no owner of
// their own.
struct SslFree {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Every failure of the v2 handshake passes through here, so callers see one error kind and a text
// that differs only after the colon.
Error v2_failed(const std::string& why) {
  return OutBoundError(OutBoundError::Kind::ShadowTlsErr, "v2 hand shake failed:" + why).to_error();
}

// Feeds one received record to the session's read BIO.
bool feed(SSL* ssl, const std::uint8_t* data, std::size_t n) {
  // A memory BIO grows as needed, so taking fewer than n bytes means a real failure and not a full
  // buffer.
  return n == 0 || BIO_write(SSL_get_rbio(ssl), data, static_cast<int>(n)) == static_cast<int>(n);
}

// Takes everything the session wants to send and leaves its write BIO empty. With nothing pending
// the result is empty, and callers then skip the write.
std::vector<std::uint8_t> drain(SSL* ssl) {
  std::vector<std::uint8_t> out;
  BIO* w = SSL_get_wbio(ssl);
  const std::size_t pending = BIO_ctrl_pending(w);
  out.resize(pending);
  if (pending > 0) {
    const int n = BIO_read(w, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

// The text of a failed handshake step: the library's reason, and the
// certificate check's verdict when it refused the chain.
std::string ssl_failure(SSL* ssl) {
  std::string text;
  // Peeking gives the oldest queued error, so the queue has to be empty before the failed step.
  // drive_v2 clears it on each round for that reason.
  const unsigned long e = ERR_peek_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "tls error";
  } else {
    text = "tls error";
  }
  // SSL_get_error also looks at this thread's error queue, so entries left behind could spoil the
  // verdict on a later call, even for another session.
  ERR_clear_error();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

// Frames outgoing data as type 23 records and judges incoming ones. Both directions begin in a
// special state that ends once: the prefix goes out with the first record, and the session is
// dropped at the first record it does not take.
class V2Protocol final : public RecordProtocol {
 public:
  V2Protocol(SslPtr session, std::array<std::uint8_t, kV2PrefixSize> prefix)
      : session_(std::move(session)), prefix_(prefix) {}

  std::size_t frame(const ConstBufferArray& data, std::vector<std::uint8_t>& out) override {
    const std::size_t extra = prefix_ ? kV2PrefixSize : 0;
    // The prefix counts toward the length limit. With 65535 bytes per record and 8 for the prefix,
    // a first write of 70000 bytes carries 65527, and the caller has to send the rest again.
    const std::size_t n = std::min(data.total_size(), kMaxV2Data - extra);
    out.resize(kRecordHeader + extra + n);
    const std::size_t len = extra + n;
    out[0] = 23;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(len >> 8);
    out[4] = static_cast<std::uint8_t>(len);
    if (prefix_) std::copy(prefix_->begin(), prefix_->end(), out.begin() + kRecordHeader);
    // Done even when the first write has no data, so the prefix goes out exactly once.
    prefix_.reset();
    std::size_t at = kRecordHeader + extra;
    for (const auto& b : data) {
      // The buffers may hold more than the record does; the copy stops when the record is full.
      const std::size_t take = std::min(b.size(), out.size() - at);
      std::memcpy(out.data() + at, b.data(), take);
      at += take;
      if (at == out.size()) break;
    }
    // Counts the caller's bytes only. Including the prefix would make the caller skip data that
    // was never sent.
    return n;
  }

  Verdict accept(std::uint8_t* record, std::size_t len) override {
    // The session needs the record as it came, header included, while len covers just the body.
    if (session_ && absorbed(record, kRecordHeader + len)) return {};
    return {Verdict::What::deliver, 0, {}};
  }

 private:
  // Whether the finished session takes the record as the handshake server's
  // (a session ticket, late data); the first one it cannot process ends it.
  bool absorbed(const std::uint8_t* record, std::size_t n) {
    SSL* ssl = session_.get();
    if (!closed_) {
      (void)feed(ssl, record, n);  // a refusal shows up as a failure below
      std::uint8_t scratch[4096];
      int r = 0;
      // Reads until the session has no more data, so nothing is left over when the next record is
      // fed.
      while ((r = SSL_read(ssl, scratch, sizeof scratch)) > 0) {
        // late application data of the handshake server, never read
      }
      // Has to follow SSL_read directly: it judges that call's result, and other OpenSSL calls in
      // between could change the answer.
      const int e = SSL_get_error(ssl, r);
      (void)drain(ssl);  // nothing more is sent through the session
      // The session used up the record and waits for more, so the record belonged to the handshake
      // server.
      if (e == SSL_ERROR_WANT_READ) return true;
      if (e == SSL_ERROR_ZERO_RETURN) {
        // The server's close_notify: the session processes nothing after it.
        closed_ = true;
        return true;
      }
    }
    ERR_clear_error();
    // From here on accept() finds no session and delivers each record without trying it.
    session_.reset();
    return false;
  }

  SslPtr session_;
  bool closed_ = false;
  // Holds the start of the handshake hash until the first record is framed, and is empty
  // afterwards.
  std::optional<std::array<std::uint8_t, kV2PrefixSize>> prefix_;
};

// Runs the client handshake, feeding whole records and hashing each byte fed.
asio::awaitable<Result<void>> drive_v2(AnyStream& inner, SSL* ssl, Hmac& hashed) {
  std::vector<std::uint8_t> record;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    std::string failure;
    // The text is taken before the write below, because the error queue belongs to the thread and
    // other work may run on it while this coroutine waits.
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) failure = ssl_failure(ssl);
    auto out = drain(ssl);
    // Output goes out before the result is acted on: after a failure it can hold the alert for the
    // server, and after success the client's last handshake message.
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(inner, asio::buffer(out),
                                                asio::as_tuple(asio::use_awaitable));
      // If the handshake has already failed, that reason is kept and the write error is ignored.
      if (ec && failure.empty()) co_return v2_failed(Error::from_code(ec).to_string());
    }
    if (!failure.empty()) co_return v2_failed(failure);
    if (e == SSL_ERROR_NONE) co_return Result<void>{};
    if (auto got = co_await read_record(inner, record); !got) {
      co_return v2_failed(got.error().to_string());
    }
    // Hashes the whole record, header included, in the order received. Both sides must hash the
    // same bytes, or the prefix made from this will not match.
    hashed.update(record);
    if (!feed(ssl, record.data(), record.size())) co_return v2_failed("tls error");
  }
}

}  // namespace

// Takes ownership of session, which must be an SSL pointer or null. With null, every record body
// is delivered as data.
AnyStream make_v2_stream(AnyStream inner, void* session,
                         std::array<std::uint8_t, kV2PrefixSize> prefix,
                         std::optional<asio::any_io_executor> ex) {
  return make_record_stream(std::move(inner),
                            std::make_unique<V2Protocol>(SslPtr(static_cast<SSL*>(session)), prefix),
                            std::move(ex));
}

asio::awaitable<Result<AnyStream>> handshake_v2(const ShadowTlsConf& conf, AnyStream inner,
                                                std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Closes the stream on each way out with an error. It refers to inner, so it must not be used
  // once inner has been moved into the finished stream.
  auto fail = [&inner](Error e) {
    inner.close();
    return e;
  };
  auto config = tls::build_client_config(tls::encode_alpn(conf.alpn), false);
  if (!config) co_return fail(v2_failed(config.error().text()));
  SslPtr ssl(SSL_new((*config)->context().native_handle()));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // Until SSL_set_bio the BIOs belong to this function, so both are freed here by hand; BIO_free
  // accepts null.
  if (!ssl || rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    co_return fail(v2_failed("tls set-up failed"));
  }
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_connect_state(ssl.get());
  bool named = false;
  // A DNS name is sent in the server name extension and also checked against the certificate. An
  // IP address is only checked, since that extension does not carry addresses.
  if (tls::classify_server_name(conf.sni) == tls::ServerNameKind::dns) {
    named = SSL_set_tlsext_host_name(ssl.get(), conf.sni.c_str()) == 1 &&
            SSL_set1_host(ssl.get(), conf.sni.c_str()) == 1;
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), conf.sni.c_str()) == 1;
  }
  if (!named) co_return fail(v2_failed("cannot set the server name"));

  Hmac hashed(conf.password, {}, {});
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Whichever finishes first cancels the other. The timer reports through a tuple, so its
  // cancellation does not throw; index 1 means that the time ran out first.
  auto outcome = co_await (drive_v2(inner, ssl.get(), hashed) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail(v2_failed("timed out"));
  if (auto r = std::get<0>(std::move(outcome)); !r) co_return fail(r.error());

  const auto hash = hashed.value();
  std::array<std::uint8_t, kV2PrefixSize> prefix{};
  // The prefix is the first 8 of the 20 HMAC bytes, taken after the last handshake record was
  // hashed.
  std::copy_n(hash.begin(), prefix.size(), prefix.begin());
  // The session is released to the stream, which still needs it to recognise late records of the
  // handshake server.
  co_return make_v2_stream(std::move(inner), ssl.release(), prefix,
                           co_await asio::this_coro::executor);
}

}  // namespace zorvik::shadowtls
