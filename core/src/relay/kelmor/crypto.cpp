/*
 * Derives key material from the user name and password once, in the constructor, then transforms
 * payloads in place by the chosen method. Opening and sealing share one XOR routine because XOR
 * undoes itself; AES uses the object built at construction. Nothing carries over between payloads,
 * so each opens independently.
 */
#include "relay/kelmor/crypto.hpp"

#include "common/crypto/digest.hpp"

#include <cstring>

namespace zorvik::kelmor {

std::optional<Method> method_from_wire(std::uint8_t v) noexcept {
  if (v > 2) return std::nullopt;
  return static_cast<Method>(v);
}

DataCipher::DataCipher(Method method, std::string_view user, std::string_view password)
    : method_(method) {
  if (method_ == Method::None) return;
  crypto::Bytes in;
  in.reserve(user.size() + password.size());
  in.insert(in.end(), user.begin(), user.end());
  in.insert(in.end(), password.begin(), password.end());
  auto key = crypto::md5(in);
  if (method_ == Method::Xor) {
    // Only the first 8 of the digest's 16 bytes are used.
    std::memcpy(xor_key_.data(), key.data(), xor_key_.size());
  } else {
    auto aes = crypto::AesEcb::create(key);
    if (aes) aes_ = std::make_unique<crypto::AesEcb>(std::move(*aes));
  }
  crypto::secure_zero(key);
}

void DataCipher::xor_in_place(std::span<std::uint8_t> p) const noexcept {
  std::uint64_t k = 0;
  // memcpy permits unaligned payloads, and loading key and data alike keeps the result independent
  // of byte order.
  std::memcpy(&k, xor_key_.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= p.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p.data() + i, 8);
    w ^= k;
    std::memcpy(p.data() + i, &w, 8);
  }
  // Here i is a multiple of 8, so the key stays in step: for 13 bytes, bytes 8 to 12 take key
  // bytes 0 to 4.
  for (; i < p.size(); ++i) p[i] ^= xor_key_[i % 8];
}

bool DataCipher::open_in_place(std::span<std::uint8_t> p) const noexcept {
  switch (method_) {
    case Method::None: return true;
    case Method::Xor: xor_in_place(p); return true;
    case Method::Aes:
      if (p.size() % 16 != 0 || !aes_) return false;
      aes_->decrypt_blocks(p);
      return true;
  }
  return false;
}

void DataCipher::seal_in_place(crypto::Bytes& buf, std::size_t from) const {
  if (from > buf.size()) return;
  switch (method_) {
    case Method::None: return;
    case Method::Xor: xor_in_place(std::span<std::uint8_t>(buf).subspan(from)); return;
    case Method::Aes: {
      const std::size_t len = buf.size() - from;
      // Rounds up: 20 bytes become 32, while 16 and 0 stay unchanged. Resizing may reallocate, so
      // the span is taken afterwards.
      buf.resize(from + (len + 15) / 16 * 16, 0);
      if (aes_) aes_->encrypt_blocks(std::span<std::uint8_t>(buf).subspan(from));
      return;
    }
  }
}

}  // namespace zorvik::kelmor
