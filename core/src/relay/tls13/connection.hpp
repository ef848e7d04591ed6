// A TLS 1.3 client connection as a state machine without I/O of its own:
// the caller feeds it the bytes read from the transport (receive) and sends
// the bytes it produces (take_output). Application data goes in with write()
// and comes out with read().
//
// Beyond an ordinary client it supports a session-id generator: a callable
// that sees the whole first ClientHello, encoded with a zeroed 32-byte
// legacy session id, together with the key share's key exchange, and returns
// the 32 bytes sent in its place. It runs once, before that ClientHello is
// sent or hashed; a ClientHello sent after a HelloRetryRequest reuses its
// session id and does not call it again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "relay/tls13/certificate.hpp"
#include "relay/tls13/client_hello.hpp"
#include "relay/tls13/key_exchange.hpp"
#include "relay/tls13/key_schedule.hpp"
#include "relay/tls13/record.hpp"
#include "relay/tls13/wire.hpp"

namespace zorvik::tls13 {

// Alert descriptions (RFC 8446 section 6).
enum class Alert : std::uint8_t {
  close_notify = 0,
  unexpected_message = 10,
  bad_record_mac = 20,
  record_overflow = 22,
  handshake_failure = 40,
  bad_certificate = 42,
  certificate_unknown = 46,
  illegal_parameter = 47,
  decode_error = 50,
  decrypt_error = 51,
  protocol_version = 70,
  internal_error = 80,
  user_canceled = 90,
  missing_extension = 109,
  unsupported_extension = 110,
  certificate_required = 116,
  no_application_protocol = 120,
};
std::string_view alert_name(std::uint8_t description);

using SessionIdGenerator =
    std::function<std::array<std::uint8_t, 32>(ByteView client_hello, KeyExchange* key_exchange)>;

std::vector<std::uint16_t> default_signature_schemes();

// Shared, read-only settings of client connections.
struct ClientConfig {
  // Offered in this order; only 0x1301, 0x1302 and 0x1303 are implemented.
  std::vector<std::uint16_t> cipher_suites = {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
                                              TLS_CHACHA20_POLY1305_SHA256};
  // The implemented groups; the first one carries the ClientHello's key share,
  // the others may be chosen by a HelloRetryRequest.
  std::vector<std::shared_ptr<const KeyExchangeGroup>> groups = {
      std::make_shared<X25519Group>(), std::make_shared<Secp256r1Group>()};
  // The supported_groups list as sent; empty means the groups above.
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> signature_schemes = default_signature_schemes();
  std::vector<std::string> alpn;
  std::vector<std::uint16_t> extension_order = default_extension_order();
  // Middlebox compatibility (RFC 8446 appendix D.4): a 32-byte session id and
  // one change_cipher_spec record before the client's second flight.
  bool compatibility_mode = true;
  std::uint16_t record_size_limit = 0x4001;
  // Required: refuses or accepts the server's certificate chain.
  CertificatePolicy certificate_policy;
  // Presented when the server sends a CertificateRequest whose signature
  // algorithms the key can serve; otherwise (or when unset) the client answers
  // with an empty Certificate and the server decides.
  std::shared_ptr<const ClientIdentity> client_identity;
  RandomFn random = system_random;
};

class ClientConnection {
 public:
  // Builds the first ClientHello (calling the generator, when one is given)
  // and queues it for sending. Fails for an unusable configuration.
  static Result<ClientConnection> start(std::shared_ptr<const ClientConfig> config,
                                        std::string server_name,
                                        SessionIdGenerator generator = nullptr);

  // Processes received bytes. After a failure every call returns the same
  // error; the alert that reports it to the peer is in the output.
  Result<void> receive(ByteView data);

  // Bytes to send to the peer, taken out of the connection.
  Bytes take_output();
  bool has_output() const { return !out_.empty(); }

  // Queues application data (sent once the handshake completes); records
  // carry at most 2^14 bytes each.
  Result<void> write(ByteView data);
  // Moves received application data into `out`; returns the count.
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t readable() const { return app_in_.size() - app_in_pos_; }

  // Sends a KeyUpdate and moves the sending side to the next key.
  Result<void> key_update(bool request_peer_update);
  // Queues close_notify; nothing can be written afterwards.
  void close();

  bool handshake_complete() const { return state_ == State::connected; }
  bool peer_closed() const { return peer_closed_; }
  const std::optional<Error>& error() const { return error_; }

  std::uint16_t cipher_suite() const { return suite_ ? suite_->id : 0; }
  const std::string& alpn_protocol() const { return alpn_; }
  const CertificateChain& peer_certificates() const { return chain_; }
  bool hello_retry_requested() const { return hrr_seen_; }
  bool certificate_requested() const { return certificate_requested_; }
  // The scheme of the client CertificateVerify sent; 0 when no client
  // certificate was presented.
  std::uint16_t client_signature_scheme() const { return client_scheme_; }
  // KeyUpdate messages received from the peer so far.
  std::uint64_t key_updates_received() const { return key_updates_received_; }
  // Most content bytes one record sent to the peer carries: 2^14, or less
  // when the peer announced a smaller record_size_limit (RFC 8449).
  std::size_t send_record_limit() const { return send_limit_; }
  std::uint16_t key_exchange_group() const { return group_; }
  // The secrets of this connection (for tests and key export); none before
  // the ServerHello.
  const KeySchedule* key_schedule() const { return schedule_ ? &*schedule_ : nullptr; }

  ClientConnection(ClientConnection&&) noexcept = default;
  ClientConnection& operator=(ClientConnection&&) noexcept = default;
  ~ClientConnection();

 private:
  enum class State : std::uint8_t {
    wait_server_hello,
    wait_encrypted_extensions,
    wait_certificate_or_request,
    wait_certificate,
    wait_certificate_verify,
    wait_finished,
    connected,
    failed,
  };

  ClientConnection() = default;

  Error fatal(Alert alert, std::string text);
  void send_alert(std::uint8_t level, Alert alert);
  Result<void> send_plain_handshake(const Bytes& msg, std::uint16_t record_version);
  Result<void> send_protected(ContentType type, ByteView content);
  Result<void> flush_pending_writes();

  Result<void> process_record(RawRecord record);
  Result<void> process_content(ContentType type, Bytes content);
  Result<void> process_handshake_bytes(ByteView data);
  Result<void> process_handshake(std::uint8_t type, ByteView message);
  Result<void> on_server_hello(ByteView message, ByteView body);
  Result<void> on_hello_retry_request(std::uint16_t suite, ByteView key_share, ByteView cookie,
                                      ByteView message);
  Result<void> on_encrypted_extensions(ByteView body);
  Result<void> on_certificate_request(ByteView body);
  Result<void> on_certificate(ByteView body);
  Result<void> on_certificate_verify(ByteView body);
  Result<void> on_finished(ByteView body);
  Result<void> on_key_update(ByteView body);
  Result<void> send_client_certificate();

  Bytes transcript_hash() const;

  std::shared_ptr<const ClientConfig> config_;
  std::string server_name_;
  State state_ = State::wait_server_hello;
  std::optional<Error> error_;

  ClientHelloFields hello_;
  std::unique_ptr<KeyExchange> kx_;
  std::uint16_t group_ = 0;
  std::vector<std::uint16_t> sent_extensions_;
  bool hrr_seen_ = false;
  bool ccs_sent_ = false;
  bool certificate_requested_ = false;
  Bytes certificate_request_context_;
  std::vector<std::uint16_t> requested_schemes_;
  std::uint16_t client_scheme_ = 0;

  std::optional<CipherSuite> suite_;
  std::optional<KeySchedule> schedule_;
  Bytes transcript_;  // every handshake message so far, as hashed
  Bytes client_ap_secret_;
  Bytes server_ap_secret_;

  RecordReader reader_;
  std::optional<RecordProtection> read_prot_;
  std::optional<RecordProtection> write_prot_;
  Bytes hs_in_;  // handshake bytes not yet forming a whole message

  Bytes out_;
  Bytes pending_writes_;  // application data written before the handshake completed
  Bytes app_in_;
  std::size_t app_in_pos_ = 0;
  std::string alpn_;
  CertificateChain chain_;
  bool peer_closed_ = false;
  bool local_closed_ = false;
  std::uint64_t key_updates_received_ = 0;
  std::size_t send_limit_ = kMaxPlaintext;
};

}  // namespace zorvik::tls13
