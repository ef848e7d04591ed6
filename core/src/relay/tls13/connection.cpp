/*
 * Runs the client side of a TLS 1.3 connection without doing any network I/O: the caller hands
 * received bytes to receive and collects what must be sent with take_output. Input passes through
 * process_record, which decrypts, and process_content, which sorts by type, to process_handshake,
 * where state_ decides which message may come next. The handlers share transcript_, whose contents
 * at a given step feed the key schedule and the signatures, so the order of appending and hashing
 * matters. on_finished answers the server and opens the connection for application data. fatal
 * queues an alert and makes the first error permanent.
 */
#include "relay/tls13/connection.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace zorvik::tls13 {
namespace {

// ServerHello.random of a HelloRetryRequest: SHA-256("HelloRetryRequest").
constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
// The last 8 bytes of ServerHello.random of a server that negotiated TLS 1.2
// or below although the client offered TLS 1.3 (RFC 8446 section 4.1.3).
constexpr std::array<std::uint8_t, 7> kDowngradePrefix = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44};

// A handshake message larger than this is refused instead of buffered.
constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;

// Builds the header of type and 24-bit length together with the body, so that callers can append
// to transcript_ the very bytes they send. A 32-byte Finished value gives 36 bytes that begin 14
// 00 00 20.
Bytes handshake_message(std::uint8_t type, ByteView body) {
  Bytes out;
  WireWriter w(out);
  w.u8(type);
  w.u24(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return out;
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Extensions of one message, each type once.
struct Extensions {
  // The views point into the message being parsed, so an Extensions value must not outlive it;
  // handlers copy out what they keep.
  std::vector<std::pair<std::uint16_t, ByteView>> items;
  const ByteView* find(std::uint16_t type) const {
    for (const auto& [t, body] : items) {
      if (t == type) return &body;
    }
    return nullptr;
  }
};

// Parses an extension block; false for a malformed block, and `duplicate`
// set when a type repeats.
bool parse_extensions(ByteView block, Extensions& out, bool& duplicate) {
  // A repeated type is still stored and parsing goes on, so that the caller can answer a malformed
  // block with decode_error and a well-formed one holding duplicates with illegal_parameter.
  WireReader r(block);
  std::set<std::uint16_t> seen;
  duplicate = false;
  while (r.ok() && !r.empty()) {
    std::uint16_t type = r.u16();
    ByteView body = r.block(2);
    if (!r.ok()) return false;
    if (!seen.insert(type).second) duplicate = true;
    out.items.emplace_back(type, body);
  }
  return r.ok();
}

}  // namespace

// The cast may produce a value that has no enumerator here; it then falls out of the switch and
// gets the generic name. process_content prints the number beside the name, so such an alert can
// still be identified.
std::string_view alert_name(std::uint8_t d) {
  switch (static_cast<Alert>(d)) {
    case Alert::close_notify: return "close_notify";
    case Alert::unexpected_message: return "unexpected_message";
    case Alert::bad_record_mac: return "bad_record_mac";
    case Alert::record_overflow: return "record_overflow";
    case Alert::handshake_failure: return "handshake_failure";
    case Alert::bad_certificate: return "bad_certificate";
    case Alert::certificate_unknown: return "certificate_unknown";
    case Alert::illegal_parameter: return "illegal_parameter";
    case Alert::decode_error: return "decode_error";
    case Alert::decrypt_error: return "decrypt_error";
    case Alert::protocol_version: return "protocol_version";
    case Alert::internal_error: return "internal_error";
    case Alert::user_canceled: return "user_canceled";
    case Alert::missing_extension: return "missing_extension";
    case Alert::unsupported_extension: return "unsupported_extension";
    case Alert::certificate_required: return "certificate_required";
    case Alert::no_application_protocol: return "no_application_protocol";
  }
  return "alert";
}

// The order is a preference. The configured list is offered to the server, limits what its
// CertificateVerify may use, and is also the order in which a scheme for the client's own
// signature is chosen.
std::vector<std::uint16_t> default_signature_schemes() {
  return {kEcdsaSecp256r1Sha256, kRsaPssRsaeSha256, kEcdsaSecp384r1Sha384, kRsaPssRsaeSha384,
          kRsaPssRsaeSha512,     kEd25519,          kEcdsaSecp521r1Sha512, kRsaPssPssSha256,
          kRsaPssPssSha384,      kRsaPssPssSha512};
}

// The application traffic secrets and the decrypted input live as long as the connection, so they
// are cleared before their memory is released.
ClientConnection::~ClientConnection() {
  wipe(client_ap_secret_);
  wipe(server_ap_secret_);
  if (!app_in_.empty()) OPENSSL_cleanse(app_in_.data(), app_in_.size());
}

Result<ClientConnection> ClientConnection::start(std::shared_ptr<const ClientConfig> config,
                                                 std::string server_name,
                                                 SessionIdGenerator generator) {
  // The groups, the random source and the policy are used later without another test, so a
  // configuration lacking one of them has to be stopped here.
  if (!config || config->groups.empty() || config->cipher_suites.empty() ||
      !config->certificate_policy || !config->random) {
    return Error(ErrorKind::invalid_input,
                 "tls: client configuration needs groups, cipher suites, a certificate policy "
                 "and a random source");
  }
  ClientConnection c;
  c.config_ = config;
  c.server_name_ = std::move(server_name);

  ClientHelloFields& h = c.hello_;
  config->random(h.random);
  // Only the first configured group gets a key share. The server can still ask for another one
  // through a HelloRetryRequest, at the cost of one more round trip, so the order of `groups`
  // matters.
  auto kx = config->groups.front()->start(config->random);
  if (!kx) return kx.error();
  c.kx_ = std::move(*kx);
  c.group_ = c.kx_->group();
  // There are three outcomes: 32 zero bytes as a placeholder when there is a generator, 32 random
  // bytes in compatibility mode without one, and an empty id otherwise. The placeholder gives the
  // encoded hello its final length before the generator runs.
  if (generator || config->compatibility_mode) h.session_id.assign(32, 0);
  if (!generator && config->compatibility_mode) config->random(h.session_id);
  h.cipher_suites = config->cipher_suites;
  h.extension_order = config->extension_order;
  h.server_name = c.server_name_;
  // An explicit list may name groups that have no entry in `groups`. They are advertised, but a
  // HelloRetryRequest choosing one of them fails, because no key exchange can be started for it.
  if (config->supported_groups.empty()) {
    for (const auto& g : config->groups) h.supported_groups.push_back(g->group());
  } else {
    h.supported_groups = config->supported_groups;
  }
  h.signature_schemes = config->signature_schemes;
  h.alpn = config->alpn;
  h.key_share_group = c.kx_->group();
  h.key_share.assign(c.kx_->public_key().begin(), c.kx_->public_key().end());
  h.record_size_limit = config->record_size_limit;

  auto encoded = encode_client_hello(h);
  if (!encoded) return encoded.error();
  if (generator) {
    // The generator sees the hello with a zeroed session id; the hello that
    // is sent and hashed carries its answer instead.
    std::array<std::uint8_t, 32> sid = generator(*encoded, c.kx_.get());
    generator = nullptr;
    // Both copies have to change: hello_ is used for the echo check and for a second ClientHello,
    // while the encoded bytes are what is sent and hashed. The fixed offset holds because the id
    // was set to 32 bytes above whenever a generator is present.
    h.session_id.assign(sid.begin(), sid.end());
    std::copy(sid.begin(), sid.end(), encoded->begin() + kSessionIdOffset);
  }
  c.sent_extensions_ = sent_extensions(h);
  // The transcript is kept as raw bytes because the hash function is unknown until the server
  // picks a cipher suite.
  c.transcript_ = *encoded;
  // The first ClientHello goes out with record version 0x0301 for the sake of
  // old middleboxes (RFC 8446 section 5.1).
  if (auto r = c.send_plain_handshake(*encoded, 0x0301); !r) return r.error();
  return c;
}

// Swapping leaves out_ empty, so output is handed over once. Call it after a failed receive as
// well, since the alert queued by fatal waits there.
Bytes ClientConnection::take_output() {
  Bytes out;
  out.swap(out_);
  return out;
}

// Clearing OpenSSL's error queue keeps leftovers of this failure from being mistaken for the
// result of a later call. Only the first failure queues an alert and sets error_; a further call
// returns its own error and leaves the stored one alone.
Error ClientConnection::fatal(Alert alert, std::string text) {
  ERR_clear_error();
  Error e(ErrorKind::invalid_data,
          "tls: " + text + " (" + std::string(alert_name(static_cast<std::uint8_t>(alert))) + ")");
  if (state_ != State::failed) {
    send_alert(2, alert);
    state_ = State::failed;
    error_ = e;
  }
  return e;
}

// Level 1 is a warning and 2 is fatal. The alert goes out in plaintext until the ServerHello has
// been processed and under the current write key afterwards. A seal failure must not be passed to
// fatal, which calls this function before it sets the failed state and would therefore recurse.
void ClientConnection::send_alert(std::uint8_t level, Alert alert) {
  std::uint8_t body[2] = {level, static_cast<std::uint8_t>(alert)};
  if (write_prot_) {
    (void)write_prot_->seal(out_, ContentType::alert, body);
  } else {
    write_record(out_, ContentType::alert, 0x0303, body);
  }
}

Result<void> ClientConnection::send_plain_handshake(const Bytes& msg,
                                                    std::uint16_t record_version) {
  // A message longer than one record is cut into pieces: 20000 bytes leave as records of 16384 and
  // 3616 bytes.
  for (std::size_t at = 0; at < msg.size(); at += kMaxPlaintext) {
    std::size_t n = std::min(kMaxPlaintext, msg.size() - at);
    write_record(out_, ContentType::handshake, record_version, ByteView(msg).subspan(at, n));
  }
  return {};
}

Result<void> ClientConnection::send_protected(ContentType type, ByteView content) {
  // Content beyond the record limit is split over several records.
  std::size_t at = 0;
  // The body runs at least once, so empty content still produces a record. With a send_limit_ of
  // 1024, 2500 bytes leave as 1024, 1024 and 452. write_prot_ must be set before this function is
  // called.
  do {
    std::size_t n = std::min(send_limit_, content.size() - at);
    if (auto r = write_prot_->seal(out_, type, content.subspan(at, n)); !r) {
      return fatal(Alert::internal_error, r.error().message());
    }
    at += n;
  } while (at < content.size());
  return {};
}

// Needs suite_, which is first set by a HelloRetryRequest or a ServerHello. The whole transcript
// is hashed again on each call, so the result covers exactly what has been appended by then.
Bytes ClientConnection::transcript_hash() const { return hash(suite_->hash, transcript_); }

Result<void> ClientConnection::receive(ByteView data) {
  // An error is permanent: later calls return the stored one and do not look at the new data.
  if (error_) return *error_;
  reader_.feed(data);
  // read_prot_ is tested anew for each record, since one call may bring the ServerHello together
  // with the protected records behind it. After the peer's close_notify, records that follow are
  // left unprocessed.
  while (!peer_closed_) {
    // Before the first key only plaintext records arrive, whose bodies are
    // limited to 2^14 bytes; protected bodies may carry 256 bytes more.
    auto next = reader_.next(read_prot_ ? kMaxCiphertext : kMaxPlaintext);
    if (!next) return fatal(Alert::record_overflow, "record too long");
    if (!*next) break;
    if (auto r = process_record(std::move(**next)); !r) return r;
  }
  return {};
}

Result<void> ClientConnection::process_record(RawRecord record) {
  if (record.type == ContentType::change_cipher_spec) {
    // A compatibility change_cipher_spec is dropped while the handshake runs
    // (RFC 8446 section 5); anything else of that type is a protocol error.
    if (state_ != State::connected && record.body.size() == 1 && record.body[0] == 1) return {};
    return fatal(Alert::unexpected_message, "unexpected change_cipher_spec");
  }
  // Until the ServerHello has supplied keys, only handshake messages and alerts make sense, and
  // their outer type is the real one.
  if (!read_prot_) {
    if (record.type != ContentType::handshake && record.type != ContentType::alert) {
      return fatal(Alert::unexpected_message, "unexpected record before encryption");
    }
    return process_content(record.type, std::move(record.body));
  }
  // Once keys exist, the real type is inside the encrypted part and the outer type is
  // application_data throughout. A plaintext alert is refused here too, because it carries no
  // authentication.
  if (record.type != ContentType::application_data) {
    return fatal(Alert::unexpected_message, "unprotected record after the ServerHello");
  }
  auto opened = read_prot_->open(record);
  if (!opened) return fatal(Alert::bad_record_mac, "record authentication failed");
  auto& [type, content] = *opened;
  if (type == ContentType::invalid) {
    return fatal(Alert::unexpected_message, "protected record without content type");
  }
  // The larger limit in receive leaves room for encryption overhead and padding; the decrypted
  // content itself must still fit in 2^14 bytes.
  if (content.size() > kMaxPlaintext) return fatal(Alert::record_overflow, "record too long");
  if (type == ContentType::change_cipher_spec) {
    return fatal(Alert::unexpected_message, "protected change_cipher_spec");
  }
  return process_content(type, std::move(content));
}

Result<void> ClientConnection::process_content(ContentType type, Bytes content) {
  if (type != ContentType::handshake && !hs_in_.empty()) {
    // A handshake message cut across records must not be interleaved with
    // other content (RFC 8446 section 5.1).
    return fatal(Alert::unexpected_message, "record interleaved with a partial handshake message");
  }
  switch (type) {
    case ContentType::handshake:
      if (content.empty()) return fatal(Alert::unexpected_message, "empty handshake record");
      return process_handshake_bytes(content);
    case ContentType::alert: {
      if (content.size() != 2) return fatal(Alert::decode_error, "malformed alert");
      // The level byte is not consulted: in TLS 1.3 the description alone tells what an alert
      // means.
      std::uint8_t desc = content[1];
      if (desc == static_cast<std::uint8_t>(Alert::close_notify)) {
        // A close during the handshake is an error, because the peer has not been verified
        // completely. After it, close_notify ends only the incoming direction, and write keeps
        // working until close is called.
        if (state_ != State::connected) {
          Error e(ErrorKind::unexpected_eof, "tls: connection closed during the handshake");
          state_ = State::failed;
          error_ = e;
          return e;
        }
        peer_closed_ = true;
        return {};
      }
      if (desc == static_cast<std::uint8_t>(Alert::user_canceled)) return {};
      Error e(ErrorKind::connection_aborted,
              "tls: peer sent alert " + std::string(alert_name(desc)) + " (" +
                  std::to_string(desc) + ")");
      // This sets the failed state directly and not through fatal, so no alert is sent in answer
      // to an alert.
      state_ = State::failed;
      error_ = e;
      return e;
    }
    case ContentType::application_data:
      if (state_ != State::connected) {
        return fatal(Alert::unexpected_message, "application data before the handshake completed");
      }
      // Once the reader has consumed everything, the buffer starts again from the front. Otherwise
      // the part already read would keep growing in front of new data.
      if (app_in_pos_ == app_in_.size()) {
        app_in_.clear();
        app_in_pos_ = 0;
      }
      app_in_.insert(app_in_.end(), content.begin(), content.end());
      OPENSSL_cleanse(content.data(), content.size());
      return {};
    default:
      return fatal(Alert::unexpected_message, "unknown record content type");
  }
}

Result<void> ClientConnection::process_handshake_bytes(ByteView data) {
  // Messages and records have independent boundaries, so bytes collect in hs_in_ and complete
  // messages are cut off the front. A header 0b 00 04 00 announces 1024 bytes, so the message is
  // taken out once 1028 bytes are present.
  hs_in_.insert(hs_in_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  while (hs_in_.size() - pos >= 4 && state_ != State::failed) {
    std::size_t len = (std::size_t{hs_in_[pos + 1]} << 16) | (std::size_t{hs_in_[pos + 2]} << 8) |
                      hs_in_[pos + 3];
    // The announced length is checked before the rest is awaited, so a peer cannot make the buffer
    // grow towards the 16 MiB that a 24-bit length allows.
    if (len > kMaxHandshakeMessage) return fatal(Alert::decode_error, "handshake message too long");
    if (hs_in_.size() - pos < 4 + len) break;
    Bytes message(hs_in_.begin() + static_cast<std::ptrdiff_t>(pos),
                  hs_in_.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
    bool last = pos == hs_in_.size();
    std::uint8_t type = message[0];
    // Messages that change the read key must end their record: bytes after
    // them would have been protected under the old key (RFC 8446 section 5.1).
    bool key_change = type == hs::server_hello || type == hs::finished || type == hs::key_update;
    if (key_change && !last) {
      return fatal(Alert::unexpected_message, "handshake data after a key change in one record");
    }
    if (auto r = process_handshake(type, message); !r) return r;
  }
  // What remains is the start of an unfinished message. process_content relies on hs_in_ being
  // empty exactly when no message is pending.
  hs_in_.erase(hs_in_.begin(), hs_in_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

Result<void> ClientConnection::process_handshake(std::uint8_t type, ByteView message) {
  ByteView body = message.subspan(4);
  // Appends the message, header included. When this happens differs by state: ahead of handlers
  // that do not need the earlier hash, after a successful CertificateVerify, and inside
  // on_server_hello and on_finished, which control the timing themselves.
  auto add = [&] { transcript_.insert(transcript_.end(), message.begin(), message.end()); };
  switch (state_) {
    case State::wait_server_hello:
      if (type != hs::server_hello) break;
      return on_server_hello(message, body);
    case State::wait_encrypted_extensions:
      if (type != hs::encrypted_extensions) break;
      add();
      return on_encrypted_extensions(body);
    case State::wait_certificate_or_request:
      // A CertificateRequest is optional and may come only between EncryptedExtensions and
      // Certificate. Any other type falls through, to be judged as if a Certificate were due.
      if (type == hs::certificate_request) {
        add();
        return on_certificate_request(body);
      }
      [[fallthrough]];
    case State::wait_certificate:
      if (type != hs::certificate) break;
      add();
      return on_certificate(body);
    case State::wait_certificate_verify: {
      if (type != hs::certificate_verify) break;
      auto r = on_certificate_verify(body);  // signs the transcript before this message
      if (r) add();
      return r;
    }
    case State::wait_finished: {
      if (type != hs::finished) break;
      return on_finished(message);
    }
    case State::connected:
      // Messages after the handshake are not added to the transcript, whose last use is the
      // client's Finished.
      if (type == hs::new_session_ticket) return {};  // no resumption: tickets are dropped
      if (type == hs::key_update) return on_key_update(body);
      break;
    case State::failed:
      return *error_;
  }
  return fatal(Alert::unexpected_message,
               "unexpected handshake message " + std::to_string(type));
}

// Handles both a real ServerHello and a HelloRetryRequest, which share one message type and differ
// by the value of random. The checks common to both come first, and keys or transcript change only
// after they pass.
Result<void> ClientConnection::on_server_hello(ByteView message, ByteView body) {
  WireReader r(body);
  std::uint16_t legacy_version = r.u16();
  ByteView random = r.bytes(32);
  ByteView session_id = r.block(1);
  std::uint16_t suite = r.u16();
  std::uint8_t compression = r.u8();
  ByteView ext_block = r.empty() ? ByteView{} : r.block(2);
  if (!r.ok() || !r.empty()) return fatal(Alert::decode_error, "malformed ServerHello");
  Extensions exts;
  bool duplicate = false;
  if (!parse_extensions(ext_block, exts, duplicate)) {
    return fatal(Alert::decode_error, "malformed ServerHello extensions");
  }
  if (duplicate) return fatal(Alert::illegal_parameter, "repeated ServerHello extension");

  bool is_hrr = std::equal(random.begin(), random.end(), kHelloRetryRandom.begin());
  const ByteView* versions = exts.find(ext::supported_versions);
  // Bytes 24 to 30 of random hold the prefix and byte 31 is 00 or 01. The test stands before the
  // version checks, so a marked downgrade ends in illegal_parameter and not in the milder
  // protocol_version.
  bool sentinel = !is_hrr && std::equal(kDowngradePrefix.begin(), kDowngradePrefix.end(),
                                        random.begin() + 24) &&
                  (random[31] == 0x00 || random[31] == 0x01);
  if (sentinel) return fatal(Alert::illegal_parameter, "downgrade sentinel in ServerHello");
  if (versions == nullptr) {
    return fatal(Alert::protocol_version, "server did not negotiate TLS 1.3");
  }
  if (versions->size() != 2 || (*versions)[0] != 0x03 || (*versions)[1] != 0x04 ||
      legacy_version != 0x0303) {
    return fatal(Alert::illegal_parameter, "server selected a version other than TLS 1.3");
  }
  // The form with four iterators also compares the lengths, so a shorter or longer echo fails.
  // After start with a generator, hello_ holds the generator's id, not the zeros.
  if (!std::equal(session_id.begin(), session_id.end(), hello_.session_id.begin(),
                  hello_.session_id.end())) {
    return fatal(Alert::illegal_parameter, "ServerHello does not echo the session id");
  }
  if (!contains(hello_.cipher_suites, suite) || !find_cipher_suite(suite)) {
    return fatal(Alert::illegal_parameter, "server chose a cipher suite not offered");
  }
  if (compression != 0) return fatal(Alert::illegal_parameter, "server chose compression");
  // suite_ is already set at this point only if a HelloRetryRequest came before; the server is
  // then bound to the suite named there.
  if (suite_ && suite_->id != suite) {
    return fatal(Alert::illegal_parameter, "cipher suite changed after HelloRetryRequest");
  }
  for (const auto& [type, b] : exts.items) {
    bool allowed = type == ext::supported_versions || type == ext::key_share ||
                   (is_hrr && type == ext::cookie);
    if (!allowed) return fatal(Alert::unsupported_extension, "unexpected ServerHello extension");
  }
  const ByteView* share = exts.find(ext::key_share);
  if (is_hrr) {
    const ByteView* cookie = exts.find(ext::cookie);
    return on_hello_retry_request(suite, share ? *share : ByteView{},
                                  cookie ? *cookie : ByteView{}, message);
  }
  if (share == nullptr) return fatal(Alert::missing_extension, "ServerHello without key share");

  WireReader sr(*share);
  std::uint16_t group = sr.u16();
  ByteView key = sr.block(2);
  if (!sr.ok() || !sr.empty()) return fatal(Alert::decode_error, "malformed key share");
  if (group != kx_->group()) {
    return fatal(Alert::illegal_parameter, "server key share is for another group");
  }
  // The private key serves one exchange. It is released before the result is examined, so it is
  // gone on the failure path as well.
  auto secret = kx_->complete(key);
  kx_.reset();
  if (!secret) return fatal(Alert::illegal_parameter, "invalid key share");

  // The order matters: suite_ supplies the hash, and the handshake secrets depend on the
  // transcript up to and including this ServerHello, so the message is appended before
  // transcript_hash is called.
  suite_ = find_cipher_suite(suite);
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  schedule_.emplace(suite_->hash);
  schedule_->set_shared_secret(*secret, transcript_hash());
  wipe(*secret);
  auto rp = RecordProtection::create(*suite_,
                                     traffic_keys(*suite_, schedule_->server_handshake_secret()));
  auto wp = RecordProtection::create(*suite_,
                                     traffic_keys(*suite_, schedule_->client_handshake_secret()));
  if (!rp || !wp) return fatal(Alert::internal_error, "record key set-up failed");
  // Both directions switch now: the server's next handshake messages arrive encrypted, and even an
  // alert from this side is protected from here on.
  read_prot_.emplace(std::move(*rp));
  write_prot_.emplace(std::move(*wp));
  state_ = State::wait_encrypted_extensions;
  return {};
}

Result<void> ClientConnection::on_hello_retry_request(std::uint16_t suite, ByteView key_share,
                                                      ByteView cookie, ByteView message) {
  // One retry is allowed, which keeps a server from holding the client in an endless exchange of
  // hellos. A retry asking for neither a new share nor a cookie is refused because the second
  // hello would equal the first.
  if (hrr_seen_) return fatal(Alert::unexpected_message, "second HelloRetryRequest");
  hrr_seen_ = true;
  if (key_share.empty() && cookie.empty()) {
    return fatal(Alert::illegal_parameter, "HelloRetryRequest that changes nothing");
  }
  Bytes cookie_value;
  if (!cookie.empty()) {
    WireReader cr(cookie);
    ByteView value = cr.block(2);
    if (!cr.ok() || !cr.empty() || value.empty()) {
      return fatal(Alert::decode_error, "malformed cookie");
    }
    cookie_value.assign(value.begin(), value.end());
  }
  // Set here so that the transcript can be hashed below and so that the coming ServerHello can be
  // held to the same suite.
  suite_ = find_cipher_suite(suite);

  if (!key_share.empty()) {
    WireReader kr(key_share);
    std::uint16_t group = kr.u16();
    if (!kr.ok() || !kr.empty()) return fatal(Alert::decode_error, "malformed key share");
    const KeyExchangeGroup* chosen = nullptr;
    for (const auto& g : config_->groups) {
      if (g->group() == group) chosen = g.get();
    }
    // The group must be one we offered and not the one we already sent a
    // share for (RFC 8446 section 4.2.8).
    if (chosen == nullptr || !contains(hello_.supported_groups, group) || group == group_) {
      return fatal(Alert::illegal_parameter, "HelloRetryRequest selected an unusable group");
    }
    auto kx = chosen->start(config_->random);
    if (!kx) return fatal(Alert::internal_error, kx.error().message());
    // Replacing kx_ discards the first private key. When the server sends only a cookie, this
    // block is skipped and the second hello repeats the original key share.
    kx_ = std::move(*kx);
    group_ = kx_->group();
    hello_.key_share_group = group_;
    hello_.key_share.assign(kx_->public_key().begin(), kx_->public_key().end());
  }
  hello_.cookie = std::move(cookie_value);

  // The transcript restarts with a synthetic message_hash of ClientHello1
  // (RFC 8446 section 4.4.1).
  Bytes ch1_hash = hash(suite_->hash, transcript_);
  // With a 32-byte hash the whole first hello shrinks to 36 bytes: fe 00 00 20 and the digest. The
  // HelloRetryRequest and the second ClientHello follow it in the order in which they travelled.
  transcript_ = handshake_message(hs::message_hash, ch1_hash);
  transcript_.insert(transcript_.end(), message.begin(), message.end());

  // Same random and session id; no generator call for this hello.
  auto ch2 = encode_client_hello(hello_);
  if (!ch2) return fatal(Alert::internal_error, ch2.error().message());
  sent_extensions_ = sent_extensions(hello_);
  transcript_.insert(transcript_.end(), ch2->begin(), ch2->end());
  // ccs_sent_ limits this compatibility record to one per connection; without a retry, on_finished
  // sends it instead.
  if (config_->compatibility_mode && !ccs_sent_) {
    static const std::uint8_t ccs[1] = {1};
    write_record(out_, ContentType::change_cipher_spec, 0x0303, ccs);
    ccs_sent_ = true;
  }
  // state_ is left at wait_server_hello, so the real ServerHello takes the same path again.
  return send_plain_handshake(*ch2, 0x0303);
}

Result<void> ClientConnection::on_encrypted_extensions(ByteView body) {
  WireReader r(body);
  ByteView block = r.block(2);
  if (!r.ok() || !r.empty()) return fatal(Alert::decode_error, "malformed EncryptedExtensions");
  Extensions exts;
  bool duplicate = false;
  if (!parse_extensions(block, exts, duplicate)) {
    return fatal(Alert::decode_error, "malformed EncryptedExtensions");
  }
  if (duplicate) return fatal(Alert::illegal_parameter, "repeated EncryptedExtensions extension");
  for (const auto& [type, b] : exts.items) {
    // Two different faults are told apart: an answer to something the client never sent is
    // unsupported_extension, while one that was offered but belongs in another message is
    // illegal_parameter.
    if (!contains(sent_extensions_, type)) {
      return fatal(Alert::unsupported_extension, "extension answered that was not offered");
    }
    bool allowed = type == ext::server_name || type == ext::supported_groups ||
                   type == ext::alpn || type == ext::record_size_limit;
    if (!allowed) {
      return fatal(Alert::illegal_parameter, "extension not allowed in EncryptedExtensions");
    }
  }
  // The answer must hold exactly one non-empty name from the offered list. Without this extension
  // alpn_ keeps its earlier value and the handshake goes on.
  if (const ByteView* alpn = exts.find(ext::alpn)) {
    WireReader ar(*alpn);
    ByteView list = ar.block(2);
    WireReader lr(list);
    ByteView name = lr.block(1);
    if (!ar.ok() || !ar.empty() || !lr.ok() || !lr.empty() || name.empty()) {
      return fatal(Alert::decode_error, "malformed ALPN answer");
    }
    std::string chosen(name.begin(), name.end());
    if (std::find(hello_.alpn.begin(), hello_.alpn.end(), chosen) == hello_.alpn.end()) {
      return fatal(Alert::illegal_parameter, "server chose an ALPN protocol not offered");
    }
    alpn_ = std::move(chosen);
  }
  if (const ByteView* limit = exts.find(ext::record_size_limit)) {
    // The limit counts the inner content type byte too; below 64 is illegal
    // (RFC 8449 section 4).
    WireReader lr(*limit);
    std::size_t value = lr.u16();
    if (!lr.ok() || !lr.empty()) return fatal(Alert::decode_error, "malformed record_size_limit");
    if (value < 64) return fatal(Alert::illegal_parameter, "record_size_limit below 64");
    // One byte is set aside for the content type: a limit of 1025 permits 1024 bytes of content,
    // and the smallest legal value, 64, permits 63. The minimum keeps a larger value from
    // exceeding the protocol's own maximum.
    send_limit_ = std::min(kMaxPlaintext, value - 1);
  }
  state_ = State::wait_certificate_or_request;
  return {};
}

Result<void> ClientConnection::on_certificate_request(ByteView body) {
  WireReader r(body);
  ByteView context = r.block(1);
  ByteView block = r.block(2);
  if (!r.ok() || !r.empty()) return fatal(Alert::decode_error, "malformed CertificateRequest");
  Extensions exts;
  bool duplicate = false;
  if (!parse_extensions(block, exts, duplicate)) {
    return fatal(Alert::decode_error, "malformed CertificateRequest");
  }
  if (duplicate) return fatal(Alert::illegal_parameter, "repeated CertificateRequest extension");
  // The schemes our CertificateVerify may use are mandatory here (RFC 8446
  // section 4.3.2); the other extensions (certificate_authorities, OID
  // filters) only narrow a choice we do not make among several identities.
  const ByteView* algorithms = exts.find(ext::signature_algorithms);
  if (algorithms == nullptr) {
    return fatal(Alert::missing_extension, "CertificateRequest without signature_algorithms");
  }
  WireReader ar(*algorithms);
  ByteView list = ar.block(2);
  // Schemes are two bytes each, so an odd length is malformed. Checking this first means that the
  // loop below reads whole values until the list is empty.
  if (!ar.ok() || !ar.empty() || list.empty() || list.size() % 2 != 0) {
    return fatal(Alert::decode_error, "malformed signature_algorithms");
  }
  WireReader lr(list);
  while (!lr.empty()) requested_schemes_.push_back(lr.u16());
  // The request is only recorded here. The answer has to wait until the server's Finished has been
  // verified, and it must repeat the context, which is therefore copied out of the message.
  certificate_requested_ = true;
  certificate_request_context_.assign(context.begin(), context.end());
  state_ = State::wait_certificate;
  return {};
}

// Runs inside on_finished while write_prot_ still holds the client handshake key. It appends what
// it sends to transcript_, so the client's Finished computed afterwards covers these messages as
// well.
Result<void> ClientConnection::send_client_certificate() {
  const ClientIdentity* id = config_->client_identity.get();
  std::uint16_t scheme =
      id != nullptr
          ? choose_signature_scheme(id->key.get(), config_->signature_schemes, requested_schemes_)
          : 0;
  // Without a usable identity the answer is an empty Certificate (RFC 8446
  // section 4.4.2): the server then decides whether to go on without one.
  Bytes body;
  // With an empty context and no usable scheme the body is four zero bytes, one for the context
  // length and three for the list length, and the whole message has 8 bytes.
  WireWriter w(body);
  std::size_t c = w.open_block(1);
  w.bytes(certificate_request_context_);
  w.close_block(c);
  std::size_t list = w.open_block(3);
  if (scheme != 0) {
    for (const Bytes& der : id->chain) {
      std::size_t entry = w.open_block(3);
      w.bytes(der);
      w.close_block(entry);
      w.u16(0);  // no per-certificate extensions
    }
  }
  w.close_block(list);
  Bytes msg = handshake_message(hs::certificate, body);
  transcript_.insert(transcript_.end(), msg.begin(), msg.end());
  if (auto r = send_protected(ContentType::handshake, msg); !r) return r;
  // An empty Certificate proves no key, so no CertificateVerify follows it.
  if (scheme == 0) return {};

  // The signature covers the transcript up to and including our Certificate.
  auto signature = sign_certificate_verify(id->key.get(), scheme, transcript_hash());
  if (!signature) return fatal(Alert::internal_error, signature.error().message());
  Bytes verify;
  WireWriter vw(verify);
  vw.u16(scheme);
  std::size_t s = vw.open_block(2);
  vw.bytes(*signature);
  vw.close_block(s);
  Bytes vmsg = handshake_message(hs::certificate_verify, verify);
  transcript_.insert(transcript_.end(), vmsg.begin(), vmsg.end());
  client_scheme_ = scheme;
  return send_protected(ContentType::handshake, vmsg);
}

Result<void> ClientConnection::on_certificate(ByteView body) {
  WireReader r(body);
  ByteView context = r.block(1);
  ByteView list = r.block(3);
  if (!r.ok() || !r.empty()) return fatal(Alert::decode_error, "malformed Certificate");
  // A request context belongs to client certificates; the server's own Certificate has to leave it
  // empty.
  if (!context.empty()) {
    return fatal(Alert::illegal_parameter, "Certificate with a request context");
  }
  WireReader lr(list);
  CertificateChain chain;
  while (lr.ok() && !lr.empty()) {
    ByteView der = lr.block(3);
    lr.block(2);  // per-certificate extensions (OCSP, SCT) are not used
    if (!lr.ok() || der.empty()) break;
    // d2i_X509 moves `p` past what it parsed. Comparing it with the end of the entry rejects a
    // certificate followed by extra bytes.
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
      return fatal(Alert::bad_certificate, "certificate does not parse");
    }
    chain.der.emplace_back(der.begin(), der.end());
    chain.certs.push_back(std::move(cert));
  }
  if (!lr.ok() || !lr.empty()) return fatal(Alert::decode_error, "malformed certificate list");
  if (chain.certs.empty()) return fatal(Alert::decode_error, "server sent no certificate");
  // The policy judges the chain and the name only. That the peer holds the private key is proved
  // by the CertificateVerify, which is the one message accepted next.
  if (auto ok = config_->certificate_policy(chain, server_name_); !ok) {
    std::string text = ok.error().message();
    // fatal puts the same prefix in front, so it is removed here to avoid having it twice.
    if (text.rfind("tls: ", 0) == 0) text.erase(0, 5);
    return fatal(Alert::bad_certificate, text);
  }
  chain_ = std::move(chain);
  state_ = State::wait_certificate_verify;
  return {};
}

Result<void> ClientConnection::on_certificate_verify(ByteView body) {
  WireReader r(body);
  std::uint16_t scheme = r.u16();
  ByteView signature = r.block(2);
  if (!r.ok() || !r.empty()) return fatal(Alert::decode_error, "malformed CertificateVerify");
  Bytes th = transcript_hash();
  auto ok = verify_certificate_signature(chain_.leaf(), scheme, hello_.signature_schemes,
                                         signature, th);
  if (!ok) {
    // The alert depends on the wording of the error: text containing "illegal_parameter" selects
    // that alert, and anything else becomes decrypt_error. Changing the messages of
    // verify_certificate_signature can therefore change what is sent.
    bool scheme_fault = ok.error().message().find("illegal_parameter") != std::string::npos;
    return fatal(scheme_fault ? Alert::illegal_parameter : Alert::decrypt_error,
                 "CertificateVerify signature does not verify");
  }
  state_ = State::wait_finished;
  return {};
}

Result<void> ClientConnection::on_finished(ByteView message) {
  std::size_t hlen = hash_size(suite_->hash);
  // The exact length is required before the comparison, which reads hlen bytes after the header:
  // 36 bytes in all for a 32-byte hash.
  if (message.size() != 4 + hlen) return fatal(Alert::decode_error, "malformed Finished");
  // The hash is taken before this message is appended, because the server computed its value over
  // the transcript up to its CertificateVerify.
  Bytes expected =
      finished_verify_data(suite_->hash, schedule_->server_handshake_secret(), transcript_hash());
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a value was right.
  if (CRYPTO_memcmp(expected.data(), message.data() + 4, hlen) != 0) {
    return fatal(Alert::decrypt_error, "server Finished does not verify");
  }
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  // The application secrets cover the transcript through the server's Finished and nothing later,
  // so they are derived before any client message is appended.
  schedule_->set_server_finished(transcript_hash());
  client_ap_secret_ = schedule_->client_application_secret();
  server_ap_secret_ = schedule_->server_application_secret();
  auto rp = RecordProtection::create(*suite_, traffic_keys(*suite_, server_ap_secret_));
  if (!rp) return fatal(Alert::internal_error, "record key set-up failed");
  read_prot_.emplace(std::move(*rp));

  // The client's second flight, under the client handshake key.
  if (config_->compatibility_mode && !ccs_sent_) {
    static const std::uint8_t ccs[1] = {1};
    write_record(out_, ContentType::change_cipher_spec, 0x0303, ccs);
    ccs_sent_ = true;
  }
  if (certificate_requested_) {
    if (auto r = send_client_certificate(); !r) return r;
  }
  // This hash is taken after the optional client Certificate and CertificateVerify have been
  // appended; the server computes the same value over them.
  Bytes verify =
      finished_verify_data(suite_->hash, schedule_->client_handshake_secret(), transcript_hash());
  Bytes fin = handshake_message(hs::finished, verify);
  transcript_.insert(transcript_.end(), fin.begin(), fin.end());
  if (auto r = send_protected(ContentType::handshake, fin); !r) return r;

  // The write key changes only after the Finished has been sealed, since the server expects that
  // message under the handshake key. The read key could change earlier because the server's flight
  // is complete.
  auto wp = RecordProtection::create(*suite_, traffic_keys(*suite_, client_ap_secret_));
  if (!wp) return fatal(Alert::internal_error, "record key set-up failed");
  write_prot_.emplace(std::move(*wp));
  state_ = State::connected;
  return flush_pending_writes();
}

Result<void> ClientConnection::on_key_update(ByteView body) {
  if (body.size() != 1) return fatal(Alert::decode_error, "malformed KeyUpdate");
  if (body[0] > 1) return fatal(Alert::illegal_parameter, "KeyUpdate with an unknown request");
  // Each secret is derived from the one before it, and the old one is wiped at once, so traffic
  // under earlier keys cannot be recovered from the current state.
  Bytes next = next_traffic_secret(suite_->hash, server_ap_secret_);
  wipe(server_ap_secret_);
  server_ap_secret_ = std::move(next);
  auto rp = RecordProtection::create(*suite_, traffic_keys(*suite_, server_ap_secret_));
  if (!rp) return fatal(Alert::internal_error, "record key set-up failed");
  read_prot_.emplace(std::move(*rp));
  ++key_updates_received_;
  // The reply passes false so that it does not ask for an update in turn, which would make the two
  // sides answer each other without end. After close nothing more may be sent, so the request is
  // left unanswered.
  if (body[0] == 1 && !local_closed_) return key_update(false);
  return {};
}

Result<void> ClientConnection::key_update(bool request_peer_update) {
  if (error_) return *error_;
  if (state_ != State::connected) {
    return Error(ErrorKind::not_connected, "tls: KeyUpdate before the handshake completed");
  }
  if (local_closed_) return Error(ErrorKind::broken_pipe, "tls: connection closed for writing");
  const std::uint8_t request[1] = {static_cast<std::uint8_t>(request_peer_update ? 1 : 0)};
  Bytes msg = handshake_message(hs::key_update, request);
  // The KeyUpdate itself must go out under the old key, because the peer switches only after
  // reading it. The new write key therefore takes effect with the next record.
  if (auto r = send_protected(ContentType::handshake, msg); !r) return r;
  Bytes next = next_traffic_secret(suite_->hash, client_ap_secret_);
  wipe(client_ap_secret_);
  client_ap_secret_ = std::move(next);
  auto wp = RecordProtection::create(*suite_, traffic_keys(*suite_, client_ap_secret_));
  if (!wp) return fatal(Alert::internal_error, "record key set-up failed");
  write_prot_.emplace(std::move(*wp));
  return {};
}

Result<void> ClientConnection::write(ByteView data) {
  if (error_) return *error_;
  if (local_closed_) return Error(ErrorKind::broken_pipe, "tls: connection closed for writing");
  if (data.empty()) return {};
  if (state_ != State::connected) {
    // Data written early is copied and held back until on_finished has verified the server, then
    // sent in its original order. Success here means accepted, not yet queued for the network.
    pending_writes_.insert(pending_writes_.end(), data.begin(), data.end());
    return {};
  }
  return send_protected(ContentType::application_data, data);
}

Result<void> ClientConnection::flush_pending_writes() {
  if (pending_writes_.empty()) return {};
  Bytes data;
  // Moving the data to a local buffer empties the queue even if sending fails, and lets the
  // plaintext copy be wiped afterwards.
  data.swap(pending_writes_);
  auto r = send_protected(ContentType::application_data, data);
  OPENSSL_cleanse(data.data(), data.size());
  return r;
}

// Returns at most what is buffered and never waits. Zero can mean an empty `out`, no data yet or a
// finished peer, so the count alone does not signal the end of the stream.
std::size_t ClientConnection::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), readable());
  std::copy_n(app_in_.begin() + static_cast<std::ptrdiff_t>(app_in_pos_), n, out.begin());
  app_in_pos_ += n;
  return n;
}

// Closes the writing side only, and data can still be received and read afterwards. Repeated calls
// and calls after a failure do nothing, so close_notify is queued at most once.
void ClientConnection::close() {
  if (local_closed_ || state_ == State::failed) return;
  local_closed_ = true;
  send_alert(1, Alert::close_notify);
}

}  // namespace zorvik::tls13
