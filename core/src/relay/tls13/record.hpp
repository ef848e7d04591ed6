// The TLS 1.3 record layer (RFC 8446 section 5): record framing, the limits
// on record sizes, and AEAD protection of TLSInnerPlaintext with
// per-direction sequence numbers and nonces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "relay/tls13/key_schedule.hpp"
#include "relay/tls13/wire.hpp"

namespace zorvik::tls13 {

enum class ContentType : std::uint8_t {
  invalid = 0,
  change_cipher_spec = 20,
  alert = 21,
  handshake = 22,
  application_data = 23,
};

inline constexpr std::size_t kRecordHeaderSize = 5;
// Largest TLSPlaintext / TLSInnerPlaintext content.
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
// Largest TLSCiphertext body: content, type byte, padding and tag.
inline constexpr std::size_t kMaxCiphertext = (1 << 14) + 256;
inline constexpr std::size_t kAeadTagSize = 16;

// One record as received: its header fields and body.
struct RawRecord {
  ContentType type;
  std::uint16_t version;
  Bytes body;
};

// Cuts a received byte stream into records. Coalesced records come out one by
// one; a record split over several reads comes out once it is whole.
class RecordReader {
 public:
  void feed(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole record, none when more bytes are needed, or an error
  // (record_overflow) when the header announces a body beyond `max_body`.
  Result<std::optional<RawRecord>> next(std::size_t max_body);
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  Bytes buf_;
  std::size_t pos_ = 0;
};

// Appends one record (header and body) to `out`.
void write_record(Bytes& out, ContentType type, std::uint16_t version, ByteView body);

// AEAD protection of one direction under one traffic key. The nonce of each
// record is the IV XORed with the 64-bit sequence number, which starts at 0
// for every new key.
class RecordProtection {
 public:
  static Result<RecordProtection> create(const CipherSuite& suite, const TrafficKeys& keys);

  // Seals content of `type` into a complete application_data record appended
  // to `out`, with `padding` zero bytes after the type byte.
  Result<void> seal(Bytes& out, ContentType type, ByteView content, std::size_t padding = 0);
  // Opens the body of a received application_data record. On success the
  // inner content type and the content (padding removed); the type is
  // ContentType::invalid when the plaintext held zeros only. Content longer
  // than kMaxPlaintext is returned as is for the caller to refuse.
  // Fails only when the record does not authenticate (bad_record_mac).
  Result<std::pair<ContentType, Bytes>> open(const RawRecord& record);

  std::uint64_t sequence() const { return seq_; }

  RecordProtection(RecordProtection&&) noexcept = default;
  RecordProtection& operator=(RecordProtection&&) noexcept = default;
  ~RecordProtection();

 private:
  struct CtxFree {
    void operator()(void* p) const;
  };
  RecordProtection() = default;
  Result<void> next_nonce(std::uint8_t nonce[12]);

  AeadAlg aead_ = AeadAlg::aes_128_gcm;
  Bytes key_;
  Bytes iv_;
  std::uint64_t seq_ = 0;
  std::unique_ptr<void, CtxFree> ctx_;
};

}  // namespace zorvik::tls13
