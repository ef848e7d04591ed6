// The data cipher of one Kelmor session: how DATA payloads are protected.
//
// none passes payloads unchanged; xor XORs byte i with key byte i mod 8; aes
// pads with zeros to a multiple of 16 and enciphers every block on its own
// (ECB). The key is MD5(user name, password). None of these authenticates the
// payload: the gateway's protocol asks for them, and the streams inside the
// tunnel bring their own protection.
#pragma once

#include "common/crypto/aes.hpp"
#include "common/crypto/bytes.hpp"
#include "relay/spec/leaf.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zorvik::kelmor {

// The wire value of a method: 0 none, 1 xor, 2 aes.
inline std::uint8_t method_wire(Method m) noexcept { return static_cast<std::uint8_t>(m); }
// A wire value back to a method; values above 2 give nothing.
std::optional<Method> method_from_wire(std::uint8_t v) noexcept;

class DataCipher {
 public:
  DataCipher(Method method, std::string_view user, std::string_view password);

  Method method() const noexcept { return method_; }

  // Deciphers a received payload in place; false for an aes payload whose
  // length is not a multiple of 16. The aes padding stays in place.
  bool open_in_place(std::span<std::uint8_t> payload) const noexcept;
  // Enciphers the payload that starts at `from` in `buffer`; aes first pads
  // it with zeros to a multiple of 16 (reserve 15 bytes to avoid a copy).
  void seal_in_place(crypto::Bytes& buffer, std::size_t from = 0) const;

 private:
  void xor_in_place(std::span<std::uint8_t> payload) const noexcept;

  Method method_;
  std::array<std::uint8_t, 8> xor_key_{};
  // The expanded key schedule, in its own heap block. Its contexts are not
  // safe to use from two threads at once: only the tunnel's drive task seals
  // and opens.
  std::unique_ptr<crypto::AesEcb> aes_;
};

}  // namespace zorvik::kelmor
