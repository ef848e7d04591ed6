/*
 * Encrypts and decrypts with one fixed key and IV, so calls share no changing state. The byte
 * functions do the work and the text functions wrap them: text becomes UTF-8, then cipher blocks,
 * then Base64, and decryption runs back the same way. Decryption gives nothing as soon as the
 * Base64 or the cipher step fails.
 */
#include "ui/src/payload_cipher.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/base64.hpp"
#include "zorvik/build_settings.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace zorvik::app {
namespace {

constexpr std::array<std::uint8_t, crypto::aes_block_len> zero_iv{};

crypto::ByteView key() { return crypto::as_bytes(settings::payload_key); }

// Points into the array's own bytes, so the array must outlive the view.
crypto::ByteView view(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
          static_cast<std::size_t>(bytes.size())};
}

}  // namespace

QByteArray encryptBytes(const QByteArray& plain) {
  auto sealed = crypto::aes_cbc_encrypt(key(), zero_iv, view(plain));
  if (!sealed) return {};  // only for a key of the wrong length, which the build refuses
  return QByteArray::fromStdString(crypto::base64_encode(crypto::ByteView(*sealed)));
}

std::optional<QByteArray> decryptBytes(const QByteArray& base64) {
  const auto cipher = crypto::base64_decode(std::string_view(base64.constData(), base64.size()));
  if (!cipher) return std::nullopt;
  auto plain = crypto::aes_cbc_decrypt(key(), zero_iv, crypto::ByteView(*cipher));
  if (!plain) return std::nullopt;
  // The explicit length keeps zero bytes inside the plain data.
  return QByteArray(reinterpret_cast<const char*>(plain->data()),
                    static_cast<qsizetype>(plain->size()));
}

QString encryptText(const QString& text) {
  return QString::fromLatin1(encryptBytes(text.toUtf8()));
}

std::optional<QString> decryptText(const QString& text) {
  auto plain = decryptBytes(text.toLatin1());
  if (!plain) return std::nullopt;
  return QString::fromUtf8(*plain);
}

}  // namespace zorvik::app
