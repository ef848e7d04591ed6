/*
 * Cuts received bytes into TLS records and encrypts or decrypts record bodies with OpenSSL's AEAD
 * ciphers. On the receiving side, bytes fed to a RecordReader leave next() as RawRecords, and
 * open() turns one into its inner type and content. On the sending side, seal() appends a finished
 * encrypted record, while write_record() frames a body as it stands. A RecordProtection serves one
 * direction and moves its sequence number on with each nonce, so records must be sealed or opened
 * in exactly the order they travel.
 */
#include "relay/tls13/record.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace zorvik::tls13 {
namespace {

const EVP_CIPHER* cipher_of(AeadAlg a) {
  switch (a) {
    case AeadAlg::aes_128_gcm:
      return EVP_aes_128_gcm();
    case AeadAlg::aes_256_gcm:
      return EVP_aes_256_gcm();
    case AeadAlg::chacha20_poly1305:
      return EVP_chacha20_poly1305();
  }
  // Reached only for a value outside the enumerators above.
  return nullptr;
}

// The context is held as void* so that the header needs no OpenSSL types; every use casts it back
// here.
EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

Error crypto_failure(const char* what) {
  return Error(ErrorKind::other, std::string("tls: ") + what + " failed");
}

}  // namespace

Result<std::optional<RawRecord>> RecordReader::next(std::size_t max_body) {
  if (buffered() < kRecordHeaderSize) return std::optional<RawRecord>{};
  const std::uint8_t* h = buf_.data() + pos_;
  // The length is big-endian: bytes 0x01 0x2c give 300. It is checked before the body has arrived,
  // so an oversized record is refused from its header alone.
  std::size_t len = (std::size_t{h[3]} << 8) | h[4];
  if (len > max_body) {
    return Error(ErrorKind::invalid_data, "tls: record too long (record_overflow)");
  }
  if (buffered() < kRecordHeaderSize + len) return std::optional<RawRecord>{};
  // The body is copied out, because h points into buf_ and the erase below would invalidate it.
  RawRecord r{static_cast<ContentType>(h[0]), static_cast<std::uint16_t>((h[1] << 8) | h[2]),
              Bytes(h + kRecordHeaderSize, h + kRecordHeaderSize + len)};
  pos_ += kRecordHeaderSize + len;
  // Drop consumed bytes once they dominate the buffer, so a long-lived
  // connection does not keep every byte it ever read.
  if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return std::optional<RawRecord>{std::move(r)};
}

void write_record(Bytes& out, ContentType type, std::uint16_t version, ByteView body) {
  WireWriter w(out);
  w.u8(static_cast<std::uint8_t>(type));
  w.u16(version);
  // The length field has 16 bits, so the caller must keep the body within 65535 bytes.
  w.u16(static_cast<std::uint16_t>(body.size()));
  w.bytes(body);
}

void RecordProtection::CtxFree::operator()(void* p) const { EVP_CIPHER_CTX_free(as_ctx(p)); }

RecordProtection::~RecordProtection() {
  wipe(key_);
  wipe(iv_);
}

Result<RecordProtection> RecordProtection::create(const CipherSuite& suite,
                                                  const TrafficKeys& keys) {
  RecordProtection p;
  p.aead_ = suite.aead;
  p.key_ = keys.key;
  p.iv_ = keys.iv;
  p.ctx_.reset(EVP_CIPHER_CTX_new());
  // OpenSSL reads the key and IV through bare pointers with no length, so their sizes have to be
  // right before the first record.
  if (!p.ctx_ || keys.key.size() != suite.key_len || keys.iv.size() != 12) {
    return crypto_failure("record key set-up");
  }
  return p;
}

// Writes the IV XORed with the sequence number, then advances the number. It advances even if the
// cipher call that follows fails, so a nonce is not handed out twice under one key.
Result<void> RecordProtection::next_nonce(std::uint8_t nonce[12]) {
  // A sequence number must never wrap (RFC 8446 section 5.3); a connection
  // that gets there has to stop rather than reuse a nonce.
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    return Error(ErrorKind::invalid_data, "tls: record sequence number exhausted");
  }
  std::memcpy(nonce, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) {
    // The number is aligned to the right, big-endian: for sequence 258 (0x0102), nonce[11] is
    // XORed with 0x02 and nonce[10] with 0x01. The first four IV bytes stay unchanged.
    nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  }
  ++seq_;
  return {};
}

// The caller must keep content plus padding small enough for the 16-bit length field. The content
// must not point into `out`, whose storage can move when it grows.
Result<void> RecordProtection::seal(Bytes& out, ContentType type, ByteView content,
                                    std::size_t padding) {
  std::uint8_t nonce[12];
  if (auto r = next_nonce(nonce); !r) return r.error();
  // The inner plaintext is content, type byte and padding; the content is
  // encrypted straight from the caller's buffer, the short tail after it.
  Bytes tail(1 + padding, 0);
  tail[0] = static_cast<std::uint8_t>(type);
  std::size_t inner_len = content.size() + tail.size();
  // Five content bytes without padding give inner_len 6 and body_len 22, so the header carries
  // 0x00 0x16 and `out` grows by 27 bytes.
  std::size_t body_len = inner_len + kAeadTagSize;

  std::uint8_t header[kRecordHeaderSize] = {
      static_cast<std::uint8_t>(ContentType::application_data), 0x03, 0x03,
      static_cast<std::uint8_t>(body_len >> 8), static_cast<std::uint8_t>(body_len)};
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_.get());
  std::size_t at = out.size();
  out.insert(out.end(), header, header + kRecordHeaderSize);
  out.resize(at + kRecordHeaderSize + body_len);
  std::uint8_t* body = out.data() + at + kRecordHeaderSize;
  int n = 0;
  int m = 0;
  int fin = 0;
  // The order matters: the header goes in first with a null output, as authenticated but
  // unencrypted data, then content and tail form one ciphertext, and the tag exists only after the
  // final call. The content update overwrites the n left by the header, so body + n is where the
  // tail belongs.
  bool ok = EVP_EncryptInit_ex(ctx, cipher_of(aead_), nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, header, kRecordHeaderSize) == 1 &&
            EVP_EncryptUpdate(ctx, body, &n, content.data(), static_cast<int>(content.size())) ==
                1 &&
            EVP_EncryptUpdate(ctx, body + n, &m, tail.data(), static_cast<int>(tail.size())) ==
                1 &&
            EVP_EncryptFinal_ex(ctx, body + n + m, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, body + inner_len) == 1;
  if (!ok) {
    // Cuts `out` back to its old length, so records already in it survive and no half-written one
    // follows them.
    out.resize(at);
    return crypto_failure("record encryption");
  }
  return {};
}

Result<std::pair<ContentType, Bytes>> RecordProtection::open(const RawRecord& record) {
  // The smallest valid body is 17 bytes: a 16-byte tag and the encrypted type byte. A shorter one
  // is refused before it uses up a sequence number.
  if (record.body.size() < kAeadTagSize + 1) {
    return Error(ErrorKind::invalid_data, "tls: record too short to decrypt (bad_record_mac)");
  }
  std::uint8_t nonce[12];
  if (auto r = next_nonce(nonce); !r) return r.error();
  std::size_t len = record.body.size();
  // The header is rebuilt from the record as received, since the tag covers those exact bytes.
  std::uint8_t header[kRecordHeaderSize] = {
      static_cast<std::uint8_t>(record.type), static_cast<std::uint8_t>(record.version >> 8),
      static_cast<std::uint8_t>(record.version), static_cast<std::uint8_t>(len >> 8),
      static_cast<std::uint8_t>(len)};
  std::size_t ct_len = len - kAeadTagSize;
  Bytes plain(ct_len);
  Bytes tag(record.body.end() - kAeadTagSize, record.body.end());
  EVP_CIPHER_CTX* ctx = as_ctx(ctx_.get());
  int n = 0;
  int fin = 0;
  // The expected tag must be set before the final call, which is where it is compared. Until that
  // succeeds the bytes in `plain` are unverified and must not be used.
  bool ok = EVP_DecryptInit_ex(ctx, cipher_of(aead_), nullptr, key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, header, kRecordHeaderSize) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &n, record.body.data(),
                              static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n, &fin) == 1;
  if (!ok) {
    wipe(plain);
    return Error(ErrorKind::invalid_data, "tls: record authentication failed (bad_record_mac)");
  }
  // The content type is the last non-zero byte; zeros after it are padding.
  // A plaintext of zeros only has no type: the caller refuses ContentType::invalid.
  std::size_t end = plain.size();
  while (end > 0 && plain[end - 1] == 0) --end;
  if (end == 0) {
    wipe(plain);
    return std::pair<ContentType, Bytes>{ContentType::invalid, Bytes{}};
  }
  // For plaintext 'h' 'i' 22 0 0, end stops at 3, the type is handshake, and the content keeps 2
  // bytes.
  auto type = static_cast<ContentType>(plain[end - 1]);
  plain.resize(end - 1);
  return std::pair<ContentType, Bytes>{type, std::move(plain)};
}

}  // namespace zorvik::tls13
