/*
 * Turns a target address and payload into one encrypted datagram, and opens one received datagram
 * inside its own buffer. The code splits by method: AEAD methods re-key a per-thread cipher from
 * each packet's salt, while 2022 methods look up ciphers by socket id, key and session id. Sending
 * computes every offset first, writes the plain fields at their final places and then seals over
 * them. Receiving goes in a fixed order, length check, authentication, field checks, address, and
 * then slides the payload to the buffer's start. The codec holds the keys and ready block ciphers
 * that both directions share.
 */
#include "outbound/shadowsocks/udp_packet.hpp"

#include "common/bytes.hpp"
#include "common/crypto/blake3.hpp"
#include "outbound/shadowsocks/tcp_stream.hpp"
#include "outbound/shadowsocks/udp_cipher.hpp"

#include <cstring>
#include <stdexcept>

namespace zorvik::shadowsocks {
namespace {

constexpr std::uint8_t kTypeRequest = 0;
constexpr std::uint8_t kTypeResponse = 1;
// type, timestamp, padding length
constexpr std::size_t kFixedRequestFields = 1 + 8 + 2;

void put_u64(std::uint8_t* p, std::uint64_t v) noexcept {
  // Big-endian: i = 0 shifts by 56 and writes the top byte, i = 7 shifts by 0 and writes the
  // lowest.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// `what` is joined straight onto "too short", so it brings its own leading space or is empty: "
// for salt", 16, 10, "only" gives "packet too short for salt, at least 16 bytes, but only 10
// bytes".
std::string too_short_text(const char* what, std::size_t need, std::size_t have, const char* verb) {
  return std::string("packet too short") + what + ", at least " + std::to_string(need) +
         " bytes, but " + verb + " " + std::to_string(have) + " bytes";
}

UdpProtocolError address_error(const AddressError& e) {
  return UdpProtocolError(UdpProtocolError::Kind::invalid_address,
                          "invalid address in packet, " + e.to_string());
}

std::string hex(unsigned v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The body runs once even for zero, so 0 gives "0x0". The low digit comes out first, so each new
  // one goes in front: 0x1f builds "f", then "1f".
  do {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

// Reads the address at the cursor and moves the payload behind it to the buffer's start.
Result<DecodedPacket, UdpProtocolError> finish(std::span<std::uint8_t> buf, ByteCursor& cursor,
                                               std::size_t plain_offset) {
  // The address has to be read before the move below, which can overwrite its bytes.
  auto addr = Address::read_cursor(cursor);
  if (!addr) return address_error(addr.error());
  const auto rest = cursor.rest();
  // The cursor counts from the start of the plaintext, not of buf: a 16-byte salt and a 7-byte
  // address put the payload at 23. Source and destination overlap once the payload is longer than
  // that, hence memmove.
  const std::size_t at = plain_offset + cursor.position();
  std::memmove(buf.data(), buf.data() + at, rest.size());
  DecodedPacket out;
  out.payload_len = rest.size();
  out.source = std::move(*addr);
  return out;
}

// The AEAD methods derive a new subkey for every packet. Each thread keeps one session cipher
// per method and re-keys it, instead of making and freeing a cipher context per packet; the
// cipher is used only within one synchronous call, so sockets on the same thread can share it.
Result<SessionCipher*> packet_cipher(ShadowsocksMethod m, ByteView key, ByteView salt) {
  // The returned pointer leads into this storage, so it must not be kept past the next call for
  // the same slot or handed to another thread.
  thread_local std::optional<SessionCipher> ciphers[2];
  std::optional<SessionCipher>& slot = ciphers[m == ShadowsocksMethod::aes_128_gcm ? 0 : 1];
  if (slot && slot->method() == m) {
    auto reset = slot->reset(key, salt);
    if (!reset) {
      // After a failed re-key the cipher is dropped, so the next packet on this thread goes
      // through create again.
      slot.reset();
      return reset.error();
    }
    return &*slot;
  }
  auto made = SessionCipher::create(m, key, salt);
  if (!made) return made.error();
  slot.emplace(std::move(*made));
  return &*slot;
}

}  // namespace

void throw_exception_from_error(const UdpProtocolError& e, const boost::source_location&) {
  throw std::runtime_error(e.to_string());
}

std::uint64_t generate_client_session_id() noexcept {
  for (;;) {
    const std::uint64_t id = fast_random_u64();
    if (id != 0) return id;
  }
}

// Wipes this codec's own copy of the user key. The identity keys sit behind a shared pointer that
// other holders may still use, so they are left alone.
UdpPacketCodec::~UdpPacketCodec() { crypto::secure_zero(key_); }

Result<UdpPacketCodec> UdpPacketCodec::create(ShadowsocksMethod method, ByteView key,
                                              IdentityKeys identity_keys) {
  if (!is_supported(method) || key.size() != key_len(method))
    return Error(ErrorKind::invalid_input,
                 "shadowsocks udp: unsupported method or wrong key length");
  UdpPacketCodec c;
  c.method_ = method;
  c.key_.assign(key.begin(), key.end());
  // A null list becomes an empty one, so the loop below can dereference it without a check.
  c.identity_keys_ =
      identity_keys ? std::move(identity_keys) : std::make_shared<const std::vector<Bytes>>();
  // Cached ciphers are looked up by this id, which keeps two codecs with equal keys and session
  // ids on separate entries.
  c.socket_id_ = next_socket_id();
  if (is_aes_2022(method)) {
    auto user = crypto::AesEcb::create(key);
    if (!user) return user.error();
    c.user_block_.emplace(std::move(*user));
    const auto& ids = *c.identity_keys_;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The packet form uses each identity key itself as the AES key, so it must have the
      // method's key length; the settings reader only checked that it was base64.
      if (ids[i].size() != key.size()) {
        return Error(ErrorKind::invalid_input,
                     std::string(method_name(method)) + ": identity key " +
                         std::to_string(i + 1) + " decodes to " + std::to_string(ids[i].size()) +
                         " bytes, expected " + std::to_string(key.size()));
      }
      auto block = crypto::AesEcb::create(ids[i]);
      if (!block) return block.error();
      c.identity_blocks_.push_back(std::move(*block));
      // Entry i is the hash of the key after identity key i. With two identity keys, entry 0
      // hashes the second one and entry 1 hashes the user key; the first 16 bytes fill one AES
      // block.
      const auto hash = crypto::blake3(i + 1 < ids.size() ? ByteView(ids[i + 1]) : key);
      std::array<std::uint8_t, 16> h{};
      std::memcpy(h.data(), hash.data(), 16);
      c.next_key_hashes_.push_back(h);
    }
  }
  return c;
}

Result<void> UdpPacketCodec::encrypt_send_buffer(const Address& target,
                                                 const PacketControl& control, ByteView payload,
                                                 Bytes& out) {
  const std::size_t addr_len = target.serialized_len();
  // Tested before out is cleared, so a refused name leaves the caller's buffer as it was.
  if (const auto* d = target.as_domain(); d && d->name.size() > kMaxDomainLen) {
    return Error(ErrorKind::invalid_input,
                 "shadowsocks udp: target name longer than 255 bytes");
  }
  out.clear();

  if (is_aead(method_)) {
    const std::size_t salt = salt_len(method_);
    // Sized once before any span or pointer into it is taken, since later growth could move the
    // memory. The last tag_len bytes are room for the tag.
    out.resize(salt + addr_len + payload.size() + tag_len);
    generate_nonce(std::span(out.data(), salt));
    std::span<std::uint8_t> body(out.data() + salt, out.size() - salt);
    if (!write_address_into(target, body)) return Error(ErrorKind::invalid_input, "address");
    if (!payload.empty()) std::memcpy(body.data() + addr_len, payload.data(), payload.size());
    auto cipher = packet_cipher(method_, key_, ByteView(out.data(), salt));
    if (!cipher) return cipher.error();
    if (!(*cipher)->seal(body, addr_len + payload.size()))
      return Error(ErrorKind::other, "shadowsocks udp: seal failed");
    return {};
  }

  const bool chacha = method_ == ShadowsocksMethod::blake3_chacha20_poly1305;
  const std::size_t padding = get_aead_2022_padding_size(payload.size());
  const std::size_t ids = chacha ? 0 : identity_blocks_.size();
  // Everything ahead of the type byte: 16 + 32 = 48 for AES with two identity keys, 24 + 16 = 40
  // for ChaCha.
  const std::size_t front = (chacha ? kXChaChaNonceLen : 0) + kUdpSeparateHeaderLen + 16 * ids;
  out.resize(front + kFixedRequestFields + padding + addr_len + payload.size() + tag_len);
  std::uint8_t* p = out.data();
  if (chacha) generate_nonce(std::span(p, kXChaChaNonceLen));
  std::uint8_t* header = p + (chacha ? kXChaChaNonceLen : 0);
  put_u64(header, control.client_session_id);
  put_u64(header + 8, control.packet_id);
  for (std::size_t i = 0; i < ids; ++i) {
    // This mask needs the header still in plain form, so the loop runs before the header is
    // encrypted at the end. As the packet id is part of the mask, the identity blocks change from
    // packet to packet.
    std::array<std::uint8_t, 16> block = next_key_hashes_[i];
    for (std::size_t j = 0; j < 16; ++j) block[j] ^= header[j];
    identity_blocks_[i].encrypt_block(block, std::span<std::uint8_t, 16>(header + 16 + 16 * i, 16));
  }
  std::uint8_t* body = p + front;
  body[0] = kTypeRequest;
  put_u64(body + 1, unix_time_now());
  put_u16(body + 9, static_cast<std::uint16_t>(padding));
  // The padding bytes are already zero (resize fills with zeros).
  std::uint8_t* addr_at = body + kFixedRequestFields + padding;
  if (!write_address_into(target, std::span(addr_at, addr_len)))
    return Error(ErrorKind::invalid_input, "address");
  if (!payload.empty()) std::memcpy(addr_at + addr_len, payload.data(), payload.size());

  auto cipher = get_cipher(method_, socket_id_, key_, control.client_session_id);
  if (!cipher) return cipher.error();
  if (chacha) {
    std::span<std::uint8_t> sealed(header, out.size() - kXChaChaNonceLen);
    if (!(*cipher)->seal(sealed, sealed.size() - tag_len, ByteView(p, kXChaChaNonceLen)))
      return Error(ErrorKind::other, "shadowsocks udp: seal failed");
    return {};
  }
  std::array<std::uint8_t, 12> nonce{};
  // The nonce is the low half of the session id followed by the packet id. The subkey stays the
  // same for a session, so a caller must never use a packet id twice within one.
  std::memcpy(nonce.data(), header + 4, 12);
  std::span<std::uint8_t> sealed(body, out.size() - front);
  if (!(*cipher)->seal(sealed, sealed.size() - tag_len, nonce))
    return Error(ErrorKind::other, "shadowsocks udp: seal failed");
  // Comes last because both the nonce and the identity blocks are made from the plain header,
  // which this call overwrites.
  crypto::AesEcb& outer = ids > 0 ? identity_blocks_[0] : *user_block_;
  outer.encrypt_block(std::span<const std::uint8_t, 16>(header, 16),
                      std::span<std::uint8_t, 16>(header, 16));
  return {};
}

Result<DecodedPacket, UdpProtocolError> UdpPacketCodec::decrypt_recv_buffer(
    std::span<std::uint8_t> buf) {
  return is_aead(method_) ? decrypt_aead(buf) : decrypt_2022(buf);
}

Result<DecodedPacket, UdpProtocolError> UdpPacketCodec::decrypt_aead(
    std::span<std::uint8_t> buf) {
  const std::size_t salt = salt_len(method_);
  if (buf.size() < salt) {
    return UdpProtocolError(UdpProtocolError::Kind::too_short_for_salt,
                            too_short_text(" for salt", salt, buf.size(), "only"));
  }
  // The check above keeps this subtraction from wrapping: 20 bytes with a 16-byte salt leave 4,
  // too few for a tag.
  if (buf.size() - salt < tag_len) {
    return UdpProtocolError(UdpProtocolError::Kind::too_short_for_tag,
                            too_short_text(" for tag", tag_len, buf.size() - salt, "only"));
  }
  auto cipher = packet_cipher(method_, key_, ByteView(buf.data(), salt));
  // A cipher that can't be set up is reported the same way as a packet that doesn't authenticate.
  if (!cipher || !(*cipher)->open(buf.subspan(salt))) {
    return UdpProtocolError(UdpProtocolError::Kind::decrypt_failed, "decrypt payload failed");
  }
  ByteCursor cursor(ByteView(buf.data() + salt, buf.size() - salt - tag_len));
  return finish(buf, cursor, salt);
}

Result<DecodedPacket, UdpProtocolError> UdpPacketCodec::decrypt_2022(
    std::span<std::uint8_t> buf) {
  const bool chacha = method_ == ShadowsocksMethod::blake3_chacha20_poly1305;
  const std::size_t min = chacha ? kMinChacha2022Packet : kMinAes2022Packet;
  if (buf.size() < min) {
    return UdpProtocolError(UdpProtocolError::Kind::too_short,
                            too_short_text("", min, buf.size(), "found"));
  }
  std::size_t plain_at = 0;
  if (chacha) {
    // The session id lies inside the sealed part and can't be known yet, so the lookup uses 0 for
    // every received ChaCha packet of this socket.
    if (!open_with_cached_cipher(method_, socket_id_, key_, 0, buf.subspan(kXChaChaNonceLen),
                                 ByteView(buf.data(), kXChaChaNonceLen))) {
      return UdpProtocolError(UdpProtocolError::Kind::decrypt_error, "decrypt payload error");
    }
    plain_at = kXChaChaNonceLen;
  } else {
    std::span<std::uint8_t, 16> header(buf.data(), 16);
    // The plain header is written back into buf, where the cursor later reads the session and
    // packet ids.
    user_block_->decrypt_block(header, header);
    std::uint64_t server_session = 0;
    for (int i = 0; i < 8; ++i) server_session = (server_session << 8) | header[i];
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), header.data() + 4, 12);
    if (!open_with_cached_cipher(method_, socket_id_, key_, server_session,
                                 buf.subspan(kUdpSeparateHeaderLen), nonce)) {
      return UdpProtocolError(UdpProtocolError::Kind::decrypt_error, "decrypt payload error");
    }
  }
  // From here both forms look alike: session id, packet id, then the body. For AES that starts at
  // 0, for ChaCha behind the nonce.
  ByteCursor cursor(ByteView(buf.data() + plain_at, buf.size() - plain_at - tag_len));
  // session id, packet id, type, timestamp, client session id, padding length
  constexpr std::size_t fixed = 8 + 8 + 1 + 8 + 8 + 2;
  // The first length check guarantees only 11 body bytes, while a response needs 19. A 43-byte AES
  // packet leaves 43 - 16 = 27 here, under the 35 required. Without this test the unchecked reads
  // below could run out of data.
  if (cursor.remaining() < fixed) {
    const std::size_t need = chacha ? kMinChacha2022Response : kMinAes2022Response;
    return UdpProtocolError(UdpProtocolError::Kind::too_short,
                            too_short_text("", need, buf.size(), "found"));
  }
  PacketControl control;
  control.server_session_id = *cursor.read_u64_be();
  control.packet_id = *cursor.read_u64_be();
  const std::uint8_t type = *cursor.read_u8();
  const std::uint64_t timestamp = *cursor.read_u64_be();
  control.client_session_id = *cursor.read_u64_be();
  const std::uint16_t padding = *cursor.read_u16_be();
  if (type != kTypeResponse) {
    return UdpProtocolError(UdpProtocolError::Kind::invalid_socket_type,
                            "invalid socket type, expecting " + hex(kTypeResponse) +
                                ", but found " + hex(type));
  }
  const std::uint64_t now = unix_time_now();
  // The unsigned difference wraps and the cast makes it signed, so a timestamp 31 seconds old
  // gives -31. A difference equal to the limit still passes.
  const auto diff = static_cast<std::int64_t>(timestamp - now);
  if (diff > kMaxTimeSkew || diff < -kMaxTimeSkew) {
    return UdpProtocolError(UdpProtocolError::Kind::invalid_timestamp,
                            invalid_timestamp_text(timestamp, now));
  }
  // Padding that runs past the end leaves no room for an address.
  if (!cursor.skip(padding)) return address_error(AddressError::read_from_buf());
  auto out = finish(buf, cursor, plain_at);
  if (out) out->control = control;
  return out;
}

}  // namespace zorvik::shadowsocks
