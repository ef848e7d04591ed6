// ShadowTLS v3 on the engine's TLS 1.3 client: the tagged session id, the
// handshake relay that checks and unmasks the server's tagged records, and the
// data stream with an HMAC chain in each direction.
#include "common/crypto/random.hpp"
#include "relay/spec/outbound_error.hpp"
#include "outbound/shadowtls/handshake.hpp"
#include "outbound/shadowtls/record_stream.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/tls13/certificate.hpp"
#include "relay/tls13/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

namespace zorvik::shadowtls {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;

Error shadow_tls_error(std::string text) {
  return OutBoundError(OutBoundError::Kind::ShadowTlsErr, std::move(text)).to_error();
}

// Whether a ServerHello body (handshake header included) selects TLS 1.3
// through its supported_versions extension.
bool selects_tls13(const std::uint8_t* m, std::size_t n) {
  // Skips the 4-byte handshake header, the 2-byte legacy version and the 32-byte random, so `at`
  // is 38, the offset of the session id length. With a 32-byte session id it moves to 71, then
  // past the cipher suite and compression to 74, where the extensions length stands.
  std::size_t at = 4 + 2 + 32;
  if (at >= n) return false;
  at += 1 + m[at];           // session id
  at += 2 + 1;               // cipher suite, compression
  if (at + 2 > n) return false;
  // The declared extensions length is capped at `n`, so a length field larger than the record body
  // cannot lead the loop past its end.
  const std::size_t ext_end = std::min(n, at + 2 + ((std::size_t{m[at]} << 8) | m[at + 1]));
  at += 2;
  while (at + 4 <= ext_end) {
    const unsigned type = (unsigned{m[at]} << 8) | m[at + 1];
    const std::size_t len = (std::size_t{m[at + 2]} << 8) | m[at + 3];
    at += 4;
    // An extension that claims more bytes than the block has left ends the scan as not TLS 1.3.
    if (at + len > ext_end) return false;
    // Extension 43 is supported_versions. In a ServerHello it holds one 2-byte version, and 3, 4
    // is TLS 1.3.
    if (type == 43 && len == 2) return m[at] == 3 && m[at + 1] == 4;
    at += len;
  }
  return false;
}

// Checks the tag in the first kTagSize bytes of `body` against the running HMAC over the bytes
// after it; `body` itself is not changed. With `chain` the computed tag is fed back, so the next
// tag depends on this one, as in V3Protocol::frame. A wrong version or a short body returns before
// the HMAC is touched, but a mismatch has already advanced it, so an HMAC that failed once cannot
// be used for a retry.
bool verify_appdata(const std::uint8_t* header, std::uint8_t* body, std::size_t len, Hmac& hmac,
                    bool chain) {
  if (header[1] != 3 || header[2] != 3 || len < kTagSize) return false;
  hmac.update(ByteView(body + kTagSize, len - kTagSize));
  const auto tag = hmac.tag();
  if (chain) hmac.update(tag);
  return CRYPTO_memcmp(tag.data(), body, kTagSize) == 0;
}

// Record format of the data phase. client_ tags what is sent and server_ checks what arrives, each
// a chain over all earlier records of its direction, so records must be framed and accepted
// exactly once and in stream order.
class V3Protocol final : public RecordProtocol {
 public:
  V3Protocol(Hmac client, Hmac server, std::optional<Hmac> handshake)
      : client_(std::move(client)), server_(std::move(server)), handshake_(std::move(handshake)) {}

  // Takes at most kMaxV3Data bytes from `data` and returns how many it took, which can be less
  // than the total. The record is laid out as header, tag, payload, and the tag is filled in last
  // because it is computed over the copied payload.
  std::size_t frame(const ConstBufferArray& data, std::vector<std::uint8_t>& out) override {
    const std::size_t n = std::min(data.total_size(), kMaxV3Data);
    out.resize(kRecordHeader + kTagSize + n);
    // The length field covers tag and payload but not the header, high byte first: a `len` of
    // 0x0123 is written as 0x01, 0x23.
    const std::size_t len = n + kTagSize;
    out[0] = kApplicationData;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<std::uint8_t>(len >> 8);
    out[4] = static_cast<std::uint8_t>(len);
    std::size_t at = kRecordHeader + kTagSize;
    for (const auto& b : data) {
      // `out` was sized for exactly `n` payload bytes, so the room left in it also cuts the last
      // buffer when the input is longer than `n`.
      const std::size_t take = std::min(b.size(), out.size() - at);
      std::memcpy(out.data() + at, b.data(), take);
      at += take;
      if (at == out.size()) break;
    }
    // The order is payload, take the tag, then feed the tag back. verify_appdata does the same
    // with `chain` set, and any other order would make the two ends disagree from the next record
    // on.
    client_.update(ByteView(out.data() + kRecordHeader + kTagSize, n));
    const auto tag = client_.tag();
    client_.update(tag);
    std::copy(tag.begin(), tag.end(), out.begin() + kRecordHeader);
    return n;
  }

  Verdict accept(std::uint8_t* record, std::size_t len) override {
    if (record[0] != kApplicationData) return {};
    std::uint8_t* body = record + kRecordHeader;
    // Until the first record that fails the handshake HMAC, incoming records may still belong to
    // the TLS handshake server. Those that match get the default Verdict and are not delivered as
    // data.
    if (handshake_) {
      // A late record of the handshake server, relayed with the handshake's tag.
      if (verify_appdata(record, body, len, *handshake_, false)) return {};
      // The first mismatch ends that phase for good. The same record is then checked against
      // server_, which works because the failed check left its bytes as they were.
      handshake_.reset();
    }
    if (!verify_appdata(record, body, len, server_, true)) {
      return {Verdict::What::fail, 0, make_error_code(StreamError::appdata_verify_failed)};
    }
    // The payload starts after the tag, hence the kTagSize offset.
    return {Verdict::What::deliver, kTagSize, {}};
  }

 private:
  Hmac client_;
  Hmac server_;
  std::optional<Hmac> handshake_;
};

// The raw store pointer is only borrowed from the trust object. The extra reference taken here is
// the one that X509_STORE_free gives back when the last shared_ptr goes.
std::shared_ptr<X509_STORE> engine_roots() {
  X509_STORE* store = tls::current_trust()->roots->native();
  X509_STORE_up_ref(store);
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

Error transport_error(const error_code& ec) {
  if (ec == asio::error::eof) return Error(ErrorKind::unexpected_eof, "unexpected eof");
  return Error::from_code(ec);
}

// Exchanges records until the TLS client has finished its handshake.
asio::awaitable<Result<void>> drive_v3(AnyStream& inner, tls13::ClientConnection& conn,
                                       HandshakeRelay& relay) {
  std::vector<std::uint8_t> record;
  // Sends whatever the TLS client has queued. `out` is a local of the coroutine, so the bytes stay
  // alive until the write completes.
  auto flush = [&]() -> asio::awaitable<error_code> {
    if (!conn.has_output()) co_return error_code{};
    auto out = conn.take_output();
    auto [ec, n] = co_await asio::async_write(inner, asio::buffer(out),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  for (;;) {
    // Flushing comes before the completion check so that the client's last handshake message is on
    // the wire before the function reports success.
    if (error_code ec = co_await flush()) co_return transport_error(ec);
    if (conn.handshake_complete()) co_return Result<void>{};
    if (auto r = co_await read_record(inner, record); !r) co_return r.error();
    // The relay must see the record first: it removes the tag and the mask in place, and only then
    // can the TLS client decrypt it.
    relay.process(record);
    if (auto r = conn.receive(record); !r) {
      (void)co_await flush();  // the alert, best effort
      co_return r.error();
    }
  }
}

}  // namespace

// Reads one whole TLS record, header included, into `record`, replacing its contents. The body
// length is in header bytes 3 and 4, so 0x01, 0x2c means 300 more bytes. An empty body leaves just
// the header, and an end of stream within the record is reported as an unexpected eof.
asio::awaitable<Result<void>> read_record(AnyStream& s, std::vector<std::uint8_t>& record) {
  record.resize(kRecordHeader);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(record),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return transport_error(ec);
  const std::size_t body = (std::size_t{record[3]} << 8) | record[4];
  record.resize(kRecordHeader + body);
  if (body == 0) co_return Result<void>{};
  auto [ec2, n2] = co_await asio::async_read(
      s, asio::buffer(record.data() + kRecordHeader, body), asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return transport_error(ec2);
  co_return Result<void>{};
}

void HandshakeRelay::process(std::vector<std::uint8_t>& record) {
  std::uint8_t* body = record.data() + kRecordHeader;
  const std::size_t len = record.size() - kRecordHeader;
  if (record[0] == kHandshake) {
    // More than 38 bytes guarantees the whole random, at body offset 6 to 37, and the session id
    // length byte that selects_tls13 reads first. Type 2 is ServerHello.
    if (len > 38 && body[0] == 2) {
      std::array<std::uint8_t, 32> random{};
      std::memcpy(random.data(), body + 6, random.size());
      // The HMAC and the mask key both depend on the server random, so neither exists before this
      // point. A later ServerHello replaces the whole state and restarts the HMAC.
      server_.emplace(ServerState{Hmac(password_, random, {}), kdf(password_, random), random});
      tls13_ = selects_tls13(body, len);
    }
    return;
  }
  if (record[0] != kApplicationData) return;
  // Cleared for each application data record, so after the handshake it tells whether the last
  // such record carried a valid tag, not whether some earlier one did.
  read_authorized_ = false;
  if (len <= kTagSize || !server_) return;
  // The tag covers the masked bytes, so it is checked before unmasking. Unlike in the data stream
  // the tag is not fed back, which matches the `chain` value of false in V3Protocol::accept.
  server_->hmac.update(ByteView(body + kTagSize, len - kTagSize));
  const auto tag = server_->hmac.tag();
  if (CRYPTO_memcmp(tag.data(), body, kTagSize) != 0) return;
  // The 32-byte key starts anew with each record: the first payload byte uses key[0], and so does
  // the 33rd.
  for (std::size_t i = kTagSize; i < len; ++i) body[i] ^= server_->key[(i - kTagSize) % 32];
  record.erase(record.begin() + kRecordHeader, record.begin() + kRecordHeader + kTagSize);
  // The header length must shrink with the removed tag, because TLS 1.3 authenticates the record
  // header along with the ciphertext.
  record[3] = static_cast<std::uint8_t>((len - kTagSize) >> 8);
  record[4] = static_cast<std::uint8_t>(len - kTagSize);
  read_authorized_ = true;
}

AnyStream make_v3_stream(AnyStream inner, Hmac client, Hmac server, std::optional<Hmac> handshake,
                         std::optional<asio::any_io_executor> ex) {
  return make_record_stream(std::move(inner),
                            std::make_unique<V3Protocol>(std::move(client), std::move(server),
                                                         std::move(handshake)),
                            std::move(ex));
}

asio::awaitable<Result<AnyStream>> handshake_v3(const ShadowTlsConf& conf, AnyStream inner,
                                                std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto config = std::make_shared<tls13::ClientConfig>();
  config->alpn = conf.alpn;
  config->certificate_policy = tls13::web_pki_policy(engine_roots());

  // Keyed with the password alone, since the session id goes into the ClientHello, before any
  // server random is known.
  Hmac generator_hmac(conf.password, {}, {});
  tls13::SessionIdGenerator generator = [generator_hmac](tls13::ByteView hello,
                                                         tls13::KeyExchange*) {
    return generate_session_id(generator_hmac, hello, [](std::span<std::uint8_t> out) {
      crypto::random_bytes(out);
    });
  };
  auto conn = tls13::ClientConnection::start(config, conf.sni, std::move(generator));
  if (!conn) {
    inner.close();
    co_return shadow_tls_error("hand shake failed");
  }

  HandshakeRelay relay(conf.password);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Whichever side finishes first cancels the other. Index 1 means the timer won; otherwise index
  // 0 holds the result of drive_v3, which may still be an error.
  auto outcome = co_await (drive_v3(inner, *conn, relay) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  const bool failed = outcome.index() == 1 || !std::get<0>(outcome);
  if (failed) {
    inner.close();
    // This client speaks TLS 1.3 only: a handshake server answering with an
    // older version ends the handshake here, and a v3 server never does that.
    if (relay.server() && !relay.tls13_selected()) co_return shadow_tls_error("V3 strict limit");
    co_return shadow_tls_error("hand shake failed");
  }
  // A finished TLS handshake is not enough. A plain TLS server would get this far too, but without
  // a valid tag on its last application data record it is refused here.
  if (!relay.server() || !relay.read_authorized()) {
    inner.close();
    co_return shadow_tls_error("V3 strict limit");
  }
  const auto& random = relay.server()->random;
  // The two labels give each direction its own HMAC, although password and server random are the
  // same for both.
  static constexpr std::uint8_t kClient[] = {'C'};
  static constexpr std::uint8_t kServer[] = {'S'};
  Hmac client(conf.password, random, kClient);
  Hmac server(conf.password, random, kServer);
  // The TLS session (keys and anything it buffered) goes with `conn`.
  co_return make_v3_stream(std::move(inner), std::move(client), std::move(server),
                           std::move(relay.server()->hmac), co_await asio::this_coro::executor);
}

}  // namespace zorvik::shadowtls
